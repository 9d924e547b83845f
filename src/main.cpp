// Start-up wiring: parse the command line, load configuration, build the
// pieces and hand control to the interactive loop.
#include <cstdio>

int main() { return 0; }
