#include "agent/main.h"

namespace vtq {

int agent_main(int, char**) { return 0; }

}  // namespace vtq
