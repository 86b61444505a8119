#pragma once
// A stand-in for the cloud's ingest endpoint in end-to-end tests: listens on 127.0.0.1 on a free
// port, answers every request 200 with an empty body and keeps what it was sent.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qb::e2e {

struct IngestRequest {
  std::string head;  // request line and headers
  std::size_t body_bytes = 0;
};

class FakeIngest {
 public:
  FakeIngest();  // listening when it returns; port() is 0 when it could not listen
  FakeIngest(const FakeIngest&) = delete;
  FakeIngest& operator=(const FakeIngest&) = delete;
  ~FakeIngest();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<IngestRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<IngestRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qb::e2e
