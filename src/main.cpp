#include "host/startup.h"

int main() { return hostMain(); }
