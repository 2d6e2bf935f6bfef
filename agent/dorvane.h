#pragma once
namespace dorvane { int agentMain(int argc, char** argv); }
