#include "network/src/ordered_jobs.h"

#include <algorithm>
#include <utility>

#include "base/src/threads.h"

namespace morvel_network::ordered_jobs {

OrderedJobs::OrderedJobs(std::size_t helpers, const std::string& name) {
  helpers_.reserve(helpers);
  for (std::size_t i = 0; i < std::max<std::size_t>(helpers, 1); ++i) {
    Result<std::jthread> helper = morvel_base::threads::try_start_thread(
        name, [this](const std::stop_token& stop) { serve(stop); });
    if (!helper.has_value()) {
      break;  // Fewer helpers; without any, every job runs on the caller as it waits.
    }
    helpers_.push_back(std::move(helper).value());
  }
}

OrderedJobs::~OrderedJobs() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  helpers_.clear();  // Joins each helper once its running job has returned.
}

std::size_t OrderedJobs::submit(Job job) {
  std::size_t number = 0;
  {
    const std::lock_guard lock(mutex_);
    number = results_.size();
    results_.emplace_back();
    queue_.emplace_back(number, std::move(job));
  }
  queued_.notify_one();
  return number;
}

Result<void> OrderedJobs::wait(std::size_t number) {
  std::unique_lock lock(mutex_);
  // On a busy machine the helpers may still wait for a core while the caller has one: a job
  // that none of them has taken yet runs here instead of being waited for.
  const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                   [number](const auto& entry) { return entry.first == number; });
  if (queued != queue_.end()) {
    const Job job = std::move(queued->second);
    queue_.erase(queued);
    lock.unlock();
    return job();
  }
  done_.wait(lock, [&] { return results_[number].has_value(); });
  Result<void> result = std::move(*results_[number]);
  return result;
}

void OrderedJobs::serve(const std::stop_token& stop) {
  for (;;) {
    std::pair<std::size_t, Job> next;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return stopping_ || stop.stop_requested() || !queue_.empty(); });
      if (stopping_ || stop.stop_requested()) {
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Result<void> result = next.second();
    {
      const std::lock_guard lock(mutex_);
      results_[next.first] = std::move(result);
    }
    done_.notify_all();
  }
}

}  // namespace morvel_network::ordered_jobs
