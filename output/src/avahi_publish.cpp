/*
 * Publishes one service and its IPv4 address records through the Avahi client library. A static
 * factory checks the addresses, then builds a poll, a client on that poll and an entry group on
 * that client, fills the group, commits it and starts the loop thread. Each step needs the one
 * before it, and the first failure ends the attempt with an error text. The finished object keeps
 * all three handles, so its lifetime is that of the published records.
 */
#include "output/src/avahi_publish.h"

#include <arpa/inet.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace morvel_output {
namespace {

using morvel_base::Error;
using morvel_base::Result;

struct PollFree {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct ClientFree {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct GroupFree {
  void operator()(AvahiEntryGroup* group) const { avahi_entry_group_free(group); }
};
struct ListFree {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

std::string avahi_text(int error) {
  std::string text = "mDNS-dienst niet bereikbaar: ";
  text += avahi_strerror(error);
  return text;
}

class AvahiRegistration final : public Registration {
 public:
  static Result<std::unique_ptr<Registration>> open(const ServiceRecord& record);
  ~AvahiRegistration() override {
    // The loop ends first (joining its thread); then the group goes before its client.
    if (started_) {
      avahi_threaded_poll_stop(poll_.get());
    }
    group_.reset();
  }
  const std::string& full_name() const override { return full_name_; }

 private:
  AvahiRegistration() = default;

  // Declared in the order of their dependence: the group before the client, the client before
  // its poll.
  std::unique_ptr<AvahiThreadedPoll, PollFree> poll_;
  // Set only once the loop thread runs, so destroying a half-built object never stops a loop that
  // was not started.
  bool started_ = false;
  std::unique_ptr<AvahiClient, ClientFree> client_;
  std::unique_ptr<AvahiEntryGroup, GroupFree> group_;
  std::string full_name_;
};

Result<std::unique_ptr<Registration>> AvahiRegistration::open(const ServiceRecord& record) {
  // Owns each handle as soon as it exists: an early return below destroys this object and frees
  // whatever was made so far.
  std::unique_ptr<AvahiRegistration> made(new AvahiRegistration());
  // The texts are parsed before any Avahi object is made, so a malformed address fails without
  // contacting the daemon.
  std::vector<AvahiAddress> addresses(record.ipv4.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (avahi_address_parse(record.ipv4[i].c_str(), AVAHI_PROTO_INET, &addresses[i]) == nullptr) {
      return Error(avahi_text(AVAHI_ERR_INVALID_ADDRESS));
    }
  }
  if (addresses.empty()) {
    return Error(avahi_text(AVAHI_ERR_INVALID_ADDRESS));
  }
  made->poll_.reset(avahi_threaded_poll_new());
  if (made->poll_ == nullptr) {
    return Error(avahi_text(AVAHI_ERR_NO_MEMORY));
  }
  int error = 0;
  // With no flags set, creation fails when the daemon is not running, instead of waiting for it to
  // appear.
  made->client_.reset(avahi_client_new(avahi_threaded_poll_get(made->poll_.get()),
                                       static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error));
  if (made->client_ == nullptr) {
    return Error(avahi_text(error));
  }
  made->group_.reset(avahi_entry_group_new(made->client_.get(), nullptr, nullptr));
  if (made->group_ == nullptr) {
    return Error(avahi_text(avahi_client_errno(made->client_.get())));
  }
  std::unique_ptr<AvahiStringList, ListFree> txt;
  for (const auto& [key, value] : record.txt) {
    // The call takes over the old list and returns the new head, hence release() before reset():
    // the old head must not be freed here as well.
    txt.reset(avahi_string_list_add_pair(txt.release(), key.c_str(), value.c_str()));
  }
  std::string host = record.host;
  // Drops a single trailing dot: "gw-1.local." becomes "gw-1.local", the form used for both the
  // address records and the service's host.
  if (host.ends_with('.')) {
    host.pop_back();
  }
  const AvahiIfIndex interface = record.interface < 0 ? AVAHI_IF_UNSPEC : record.interface;
  // The address usually belongs to the machine's own host name too: only the forward record
  // is this registration's, or the daemon reports a name collision.
  for (const AvahiAddress& address : addresses) {
    const int added_address =
        avahi_entry_group_add_address(made->group_.get(), interface, AVAHI_PROTO_INET,
                                      AVAHI_PUBLISH_NO_REVERSE, host.c_str(), &address);
    if (added_address < 0) {
      return Error(avahi_text(added_address));
    }
  }
  // The null domain selects the daemon's default. The service names the same host as the address
  // records above, so that clients can resolve it.
  const int added_service = avahi_entry_group_add_service_strlst(
      made->group_.get(), interface, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
      record.instance.c_str(), record.type.c_str(), nullptr, host.c_str(), record.port, txt.get());
  if (added_service < 0) {
    return Error(avahi_text(added_service));
  }
  // The entries added so far are published only by this commit, together as one group.
  const int committed = avahi_entry_group_commit(made->group_.get());
  if (committed < 0) {
    return Error(avahi_text(committed));
  }
  // Started last: until here only this thread touches the Avahi objects, so the calls above need
  // no poll lock.
  if (avahi_threaded_poll_start(made->poll_.get()) < 0) {
    return Error(avahi_text(AVAHI_ERR_FAILURE));
  }
  made->started_ = true;
  // For example, instance "A" with type "_x._tcp" gives "A._x._tcp.local.".
  made->full_name_ = record.instance + "." + record.type + ".local.";
  return std::unique_ptr<Registration>(std::move(made));
}

}  // namespace

Result<std::unique_ptr<Registration>> register_avahi_service(const ServiceRecord& record) {
  return AvahiRegistration::open(record);
}

}  // namespace morvel_output
