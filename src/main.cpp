#include "agent/main.h"

int main(int argc, char** argv) {
  return vtq::agent_main(argc, argv);
}
