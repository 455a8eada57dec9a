// joxs: the server of the arc. Start-up grows here step by step.
#include <cstdio>

int main() { return 0; }
