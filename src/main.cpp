/*
 * Hands the command line to agent_main and returns its result as the exit status.
 */
#include "agent/entry/agent_main.h"

int main(int argc, char** argv) {
  return vtq::agent_main(argc, argv);
}
