#pragma once
// Where the cloud sender uploads and how it labels traces. The runtime fills it from its own cloud
// settings; the sender keeps no tie to how they were read. The key is a secret: the sender only
// ever puts it into the Authorization header, never into a message.

#include <string>

namespace qb::sender {

struct SenderConfig {
  std::string key;          // bearer key, already trimmed
  std::string url;          // base URL without a trailing '/'; uploads go to "{url}/v1/traces"
  std::string environment;  // set as "deployment.environment.name" on traces that carry none
};

}  // namespace qb::sender
