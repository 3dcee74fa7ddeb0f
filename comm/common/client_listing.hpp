#pragma once
// A served client's place on its server's list of clients.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/common/link_reader.hpp"

namespace korvidane::comm {

// Puts a client, with the reader its task reads through, on a server's list for
// the life of that task, and takes it off however the task ends, also when a stop
// or an eviction cancels it: nothing the server sends may reach the reader once it
// is gone. `Client::reader` is a `LinkReader*` guarded by the list's mutex.
template <class Client>
class ClientListing {
 public:
  ClientListing(std::mutex& mutex, std::vector<std::shared_ptr<Client>>& clients, std::shared_ptr<Client> client,
                LinkReader& reader)
      : mutex_(mutex), clients_(clients), client_(std::move(client)) {
    std::lock_guard lock(mutex_);
    client_->reader = &reader;
    clients_.push_back(client_);
  }
  ~ClientListing() {
    std::lock_guard lock(mutex_);
    client_->reader = nullptr;
    std::erase(clients_, client_);
  }
  ClientListing(const ClientListing&) = delete;
  ClientListing& operator=(const ClientListing&) = delete;

 private:
  std::mutex& mutex_;
  std::vector<std::shared_ptr<Client>>& clients_;
  std::shared_ptr<Client> client_;
};

}  // namespace korvidane::comm
