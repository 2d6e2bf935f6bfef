/*
 * Passes the command line to agentMain, whose result becomes the exit status.
 */
#include "dorvane.h"

int main(int argc, char** argv) { return dorvane::agentMain(argc, argv); }
