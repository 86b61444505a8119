#pragma once
// Why the cloud sender could not start. Once started it reports nothing as an error value: every
// later failure is retried, counted or printed where it happens.

#include <cstdint>
#include <string>

namespace qb::sender {

struct SenderError {
  enum class Kind : std::uint8_t {
    kSpool,   // the spool directory could not be created or listed
    kClient,  // the upload client (TLS context) could not be set up
    kThread,  // the sender thread could not be started
  };
  Kind kind = Kind::kSpool;
  std::string message;  // one line, naming the path or step that failed
};

}  // namespace qb::sender
