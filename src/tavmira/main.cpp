// The program's entry point; the server core behind it is not built yet.
#include <cstdio>

int main() {
  std::printf("Tavmira Server starting\n");
  std::printf("The server core is not built yet: nothing is served.\n");
  std::printf("Tavmira Server Stopped\n");
  return 0;
}
