// TCP tunnels over WebSocket: the wire format, the frame layer, the tunnel server and
// the tunnel client.
#pragma once

#include "wstun/client.h"
#include "wstun/conn.h"
#include "wstun/proto.h"
#include "wstun/server.h"
