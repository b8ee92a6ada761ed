// TCP tunnels over WebSocket: the wire format, the frame layer and the tunnel server.
#pragma once

#include "wstun/conn.h"
#include "wstun/proto.h"
#include "wstun/server.h"
