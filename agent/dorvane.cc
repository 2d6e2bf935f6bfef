#include "dorvane.h"
namespace dorvane { int agentMain(int, char**) { return 0; } }
