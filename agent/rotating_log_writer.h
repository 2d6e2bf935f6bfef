#pragma once
#include <string>
#include "env.h"
#include "logger.h"
namespace dorvane {
class RotatingLogWriter : public LineSink {
 public:
  RotatingLogWriter(Env& env, std::string path);
  void writeLine(std::string_view line) override;
};
}  // namespace dorvane
