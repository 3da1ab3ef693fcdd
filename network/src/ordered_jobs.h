// A few helper threads that run numbered jobs for one caller, who takes the results in the
// order the jobs were handed in: how the wire seals or opens the frames of one big message
// side by side while it writes or reads them in order. Owns its threads for its lifetime.
//
//   ordered_jobs::OrderedJobs jobs(3, "morvel-wire-seal");
//   const std::size_t first = jobs.submit([&] { return seal(0); });
//   TRY(jobs.wait(first));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/result.h"

namespace morvel_network::ordered_jobs {

using morvel_base::Result;
using Job = std::function<Result<void>()>;

// One caller thread submits and waits; the jobs run on the helpers in submission order, as
// many at once as there are helpers, or on the caller when it waits for one not yet started. A job
// must not throw, and what it touches must outlive this object (declare it after that data): the
// destructor drops the jobs that have not started and waits for the running ones.
class OrderedJobs {
 public:
  // Starts `helpers` (at least one) threads named `name`; as many as the system gives, none
  // at all included, in which case each job runs on the caller when it waits for it.
  OrderedJobs(std::size_t helpers, const std::string& name);
  ~OrderedJobs();
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;

  // Queues `job` and returns its number: 0 for the first, then one more each time.
  std::size_t submit(Job job);
  // Waits until job `number` has run and returns its result, once; a job that no helper has
  // started yet runs on the calling thread. Precondition: `number` was returned by submit()
  // and not waited for yet.
  Result<void> wait(std::size_t number);

 private:
  void serve(const std::stop_token& stop);  // Body of each helper.

  std::mutex mutex_;
  std::condition_variable queued_;                    // A job was queued, or the helpers must stop.
  std::condition_variable done_;                      // A job has run.
  std::deque<std::pair<std::size_t, Job>> queue_;     // Guarded by mutex_.
  std::vector<std::optional<Result<void>>> results_;  // Guarded by mutex_; by job number.
  bool stopping_ = false;                             // Guarded by mutex_.
  std::vector<std::jthread> helpers_;  // Last member: joined before the members above go.
};

}  // namespace morvel_network::ordered_jobs
