#include "output/src/avahi_source.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "base/src/threads.h"

namespace morvel_output {
namespace {

using morvel_base::Error;
using morvel_base::Result;

constexpr char kAppleMidiType[] = "_apple-midi._udp";
constexpr char kDomain[] = "local";
// Events kept for a caller that does not ask for them; later ones are dropped. The daemon's
// rate limit keeps a working network far below it.
constexpr std::size_t kMaxWaiting = 4096;
// A network that announces more services than this gets no more resolvers: the browser lists
// 32 at most, and each resolver costs the daemon queries.
constexpr std::size_t kMaxInstances = 256;

struct PollFree {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct ClientFree {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct ServiceBrowserFree {
  void operator()(AvahiServiceBrowser* browser) const { avahi_service_browser_free(browser); }
};
struct ResolverFree {
  void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
};
using Poll = std::unique_ptr<AvahiThreadedPoll, PollFree>;
using Client = std::unique_ptr<AvahiClient, ClientFree>;
using ServiceBrowser = std::unique_ptr<AvahiServiceBrowser, ServiceBrowserFree>;
using Resolver = std::unique_ptr<AvahiServiceResolver, ResolverFree>;

std::string avahi_text(int error) {
  std::string text = "mDNS-dienst niet bereikbaar: ";
  text += avahi_strerror(error);
  return text;
}

class AvahiSessionEvents final : public SessionEvents {
 public:
  static Result<std::unique_ptr<SessionEvents>> open(const std::string& type, int interface);
  ~AvahiSessionEvents() override;
  AvahiSessionEvents(const AvahiSessionEvents&) = delete;
  AvahiSessionEvents& operator=(const AvahiSessionEvents&) = delete;

  std::optional<SessionEvent> next() override;

 private:
  // A service as announced on one interface, with its resolver's latest answer.
  struct Instance {
    AvahiSessionEvents* owner = nullptr;
    std::string service;  // The full name.
    Resolver resolver;
    std::optional<boost::asio::ip::address_v4> address;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
    std::string host;
  };
  // The announcements of one full name, by interface.
  using Instances = std::map<AvahiIfIndex, std::unique_ptr<Instance>>;

  AvahiSessionEvents() = default;

  static void on_client(AvahiClient* client, AvahiClientState state, void* self);
  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags flags,
                        void* self);
  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                         const char* type, const char* domain, const char* host_name,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags flags, void* instance);

  void announced(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain);
  void withdrawn(AvahiIfIndex interface, const std::string& service);
  void resolved(Instance& instance, const AvahiAddress* address, std::uint16_t port,
                AvahiStringList* txt);
  // Tells what is known of `service` now: its addresses on every interface, with `port` (or,
  // when none is given, the port of a resolved announcement), or its removal.
  void report(const std::string& service, std::optional<std::uint16_t> port);
  void push(SessionEvent event);
  void close();

  // Declared in the order of their dependence: resolvers and browser go before the client,
  // the client before its poll. Once the poll runs, the Avahi objects and services_ are used
  // only on its thread, in the callbacks.
  Poll poll_;
  bool started_ = false;  // Whether poll_ runs its thread.
  Client client_;
  ServiceBrowser browser_;
  std::map<std::string, Instances> services_;
  std::size_t instance_count_ = 0;

  // Filled by the callbacks on the poll's thread, emptied by next() on the caller's; the lock
  // is held only to move one event in or out, never during a call into Avahi.
  std::mutex waiting_lock_;
  std::deque<SessionEvent> waiting_;
  bool closed_ = false;
};

Result<std::unique_ptr<SessionEvents>> AvahiSessionEvents::open(const std::string& type,
                                                                int interface) {
  std::unique_ptr<AvahiSessionEvents> events(new AvahiSessionEvents());
  events->poll_.reset(avahi_threaded_poll_new());
  if (events->poll_ == nullptr) {
    return Error(avahi_text(AVAHI_ERR_NO_MEMORY));
  }
  int error = 0;
  events->client_.reset(avahi_client_new(avahi_threaded_poll_get(events->poll_.get()),
                                         static_cast<AvahiClientFlags>(0),
                                         &AvahiSessionEvents::on_client, events.get(), &error));
  if (events->client_ == nullptr) {
    return Error(avahi_text(error));
  }
  events->browser_.reset(avahi_service_browser_new(
      events->client_.get(), interface < 0 ? AVAHI_IF_UNSPEC : interface, AVAHI_PROTO_INET,
      type.c_str(), kDomain, static_cast<AvahiLookupFlags>(0), &AvahiSessionEvents::on_browse,
      events.get()));
  if (events->browser_ == nullptr) {
    return Error(avahi_text(avahi_client_errno(events->client_.get())));
  }
  if (avahi_threaded_poll_start(events->poll_.get()) < 0) {
    return Error(avahi_text(AVAHI_ERR_FAILURE));
  }
  events->started_ = true;
  return std::unique_ptr<SessionEvents>(std::move(events));
}

AvahiSessionEvents::~AvahiSessionEvents() {
  // The loop ends first (joining its thread), so no callback runs while the objects go; then
  // the resolvers, while their client still exists; the members do the rest in order.
  if (started_) {
    avahi_threaded_poll_stop(poll_.get());
  }
  services_.clear();
}

std::optional<SessionEvent> AvahiSessionEvents::next() {
  const std::lock_guard lock(waiting_lock_);
  if (waiting_.empty()) {
    return std::nullopt;
  }
  SessionEvent event = std::move(waiting_.front());
  waiting_.pop_front();
  return event;
}

void AvahiSessionEvents::push(SessionEvent event) {
  const std::lock_guard lock(waiting_lock_);
  if (!closed_ && waiting_.size() < kMaxWaiting) {
    waiting_.push_back(std::move(event));
  }
}

// Whatever is still waiting is handed out; nothing comes after it.
void AvahiSessionEvents::close() {
  const std::lock_guard lock(waiting_lock_);
  closed_ = true;
}

void AvahiSessionEvents::on_client(AvahiClient*, AvahiClientState state, void* self) {
  if (state == AVAHI_CLIENT_FAILURE) {
    static_cast<AvahiSessionEvents*>(self)->close();
  }
}

void AvahiSessionEvents::on_browse(AvahiServiceBrowser*, AvahiIfIndex interface,
                                   AvahiProtocol protocol, AvahiBrowserEvent event,
                                   const char* name, const char* type, const char* domain,
                                   AvahiLookupResultFlags, void* self) {
  auto* events = static_cast<AvahiSessionEvents*>(self);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      events->announced(interface, protocol, name, type, domain);
      return;
    case AVAHI_BROWSER_REMOVE:
      events->withdrawn(interface, std::string(name) + "." + type + "." + domain + ".");
      return;
    case AVAHI_BROWSER_FAILURE:
      events->close();
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
      events->push(session_event::Other{});
      return;
  }
}

void AvahiSessionEvents::announced(AvahiIfIndex interface, AvahiProtocol protocol, const char* name,
                                   const char* type, const char* domain) {
  push(session_event::Other{});
  std::string service = std::string(name) + "." + type + "." + domain + ".";
  Instances& instances = services_[service];
  if (instances.contains(interface) || instance_count_ >= kMaxInstances) {
    if (instances.empty()) {
      services_.erase(service);
    }
    return;
  }
  auto instance = std::make_unique<Instance>();
  instance->owner = this;
  instance->service = std::move(service);
  instance->resolver.reset(avahi_service_resolver_new(
      client_.get(), interface, protocol, name, type, domain, AVAHI_PROTO_INET,
      static_cast<AvahiLookupFlags>(0), &AvahiSessionEvents::on_resolve, instance.get()));
  if (instance->resolver == nullptr) {
    if (instances.empty()) {
      services_.erase(instance->service);
    }
    return;
  }
  instances.emplace(interface, std::move(instance));
  ++instance_count_;
}

void AvahiSessionEvents::withdrawn(AvahiIfIndex interface, const std::string& service) {
  const auto found = services_.find(service);
  if (found == services_.end() || found->second.erase(interface) == 0) {
    push(session_event::Other{});
    return;
  }
  --instance_count_;
  report(service, std::nullopt);
}

void AvahiSessionEvents::on_resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                                    AvahiResolverEvent event, const char*, const char*, const char*,
                                    const char* host, const AvahiAddress* address,
                                    std::uint16_t port, AvahiStringList* txt,
                                    AvahiLookupResultFlags, void* instance) {
  auto* resolved = static_cast<Instance*>(instance);
  if (event != AVAHI_RESOLVER_FOUND) {
    // A resolution that timed out leaves what was known; a removal comes from the browse.
    resolved->owner->push(session_event::Other{});
    return;
  }
  resolved->host = host == nullptr ? "" : host;
  resolved->owner->resolved(*resolved, address, port, txt);
}

void AvahiSessionEvents::resolved(Instance& instance, const AvahiAddress* address,
                                  std::uint16_t port, AvahiStringList* txt) {
  instance.txt.clear();
  for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
      instance.txt.emplace_back(key, value == nullptr ? "" : value);
      avahi_free(key);
      avahi_free(value);
    }
  }
  instance.address.reset();
  if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
    instance.address = boost::asio::ip::address_v4(ntohl(address->data.ipv4.address));
  }
  instance.port = port;
  report(instance.service, port);
}

void AvahiSessionEvents::report(const std::string& service, std::optional<std::uint16_t> port) {
  const auto found = services_.find(service);
  if (found == services_.end() || found->second.empty()) {
    if (found != services_.end()) {
      services_.erase(found);
    }
    push(session_event::Removed{service});
    return;
  }
  session_event::Resolved event{service, port.value_or(0), {}, {}, {}};
  for (const auto& [interface, instance] : found->second) {
    if (instance->address.has_value()) {
      if (event.addresses.empty()) {
        event.txt = instance->txt;
        event.host = instance->host;
      }
      event.addresses.push_back(*instance->address);
      if (!port.has_value()) {
        event.port = instance->port;
        port = instance->port;
      }
    }
  }
  push(std::move(event));
}

}  // namespace

Result<std::unique_ptr<SessionEvents>> open_avahi_session_events() {
  return AvahiSessionEvents::open(kAppleMidiType, -1);
}

Result<std::unique_ptr<SessionEvents>> open_avahi_service_events(std::string_view type,
                                                                 int interface) {
  return AvahiSessionEvents::open(std::string(type), interface);
}

Result<std::jthread> follow_avahi_service(std::string_view type, std::string thread_name,
                                          std::function<bool()> more,
                                          std::function<void(const SessionEvent&)> file) {
  std::shared_ptr<SessionEvents> source = TRY(open_avahi_service_events(type, -1));
  return morvel_base::threads::try_start_thread(
      std::move(thread_name), [source = std::move(source), more = std::move(more),
                               file = std::move(file)](std::stop_token stop) {
        while (!stop.stop_requested() && more()) {
          while (std::optional<SessionEvent> event = source->next()) {
            file(*event);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
}

}  // namespace morvel_output
