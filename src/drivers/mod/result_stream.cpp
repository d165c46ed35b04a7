#include "drivers/mod/result_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace pelmar {

namespace detail {

// The state a stream's ends share. Subclasses decide where events go; this
// base counts the senders and keeps the engines' cancel hooks.
class ResultRoute {
 public:
  virtual ~ResultRoute() = default;

  virtual bool send(ResultEvent&& event) = 0;
  virtual bool send_undecoded(std::unique_ptr<UndecodedRows> rows) = 0;
  virtual ResultSender::TrySend try_send(ResultEvent& event) = 0;
  virtual bool gone() const = 0;

  void add_sender() { senders_.fetch_add(1); }
  void drop_sender() {
    if (senders_.fetch_sub(1) == 1) senders_gone();
  }

  enum class HookKind : std::uint8_t { cancel, stop_past_cap };

  // Stops the stream for its senders, then calls every registered cancel hook once.
  void cancel() {
    stop_sending();
    fire(HookKind::cancel);
  }

  // Calls every registered stop hook once; the stream goes on.
  void stop_past_cap() { fire(HookKind::stop_past_cap); }

  // Keeps a spent batch for the sender; beyond a few, the caller frees it.
  void keep_spent(std::vector<ResultRow>&& rows) {
    if (rows.empty()) return;
    std::lock_guard lock(spent_mutex_);
    if (spent_.size() < kMaxSpentBatches) spent_.push_back(std::move(rows));
  }

  std::vector<ResultRow> take_spent() {
    std::lock_guard lock(spent_mutex_);
    if (spent_.empty()) return {};
    std::vector<ResultRow> rows = std::move(spent_.back());
    spent_.pop_back();
    return rows;
  }

  // The rows of an undecoded batch, in a spent batch's storage.
  ResultEvent decoded(UndecodedRows& rows) {
    std::vector<ResultRow> batch = take_spent();
    rows.decode(batch);
    return ResultEvent{ResultEvent::Rows{std::move(batch)}};
  }

  std::uint64_t rows_read_per_set = std::numeric_limits<std::uint64_t>::max();  // set before the stream starts
  StopPastCapCheck may_stop_past_cap;                                           // set before the stream starts

  // A hook of a kind already fired is called at once.
  std::uint64_t add_hook(HookKind kind, std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    const std::uint64_t id = ++last_hook_id_;
    if (fired_[index(kind)]) hook();
    hooks_.push_back(Hook{id, kind, std::move(hook)});
    return id;
  }

  // Waits for a hook that is running right now, so that it never runs after
  // this returns.
  void remove_hook(std::uint64_t id) {
    std::function<void()> removed;
    std::lock_guard lock(hooks_mutex_);
    auto found = std::find_if(hooks_.begin(), hooks_.end(), [id](const Hook& hook) { return hook.id == id; });
    if (found == hooks_.end()) return;
    removed = std::move(found->call);
    hooks_.erase(found);
  }

 protected:
  virtual void stop_sending() = 0;
  virtual void senders_gone() = 0;

 private:
  // More than a channel holds are never in flight at once.
  static constexpr std::size_t kMaxSpentBatches = 16;

  std::atomic<int> senders_{1};

  std::mutex spent_mutex_;
  std::vector<std::vector<ResultRow>> spent_;  // guarded by spent_mutex_

  struct Hook {
    std::uint64_t id;
    HookKind kind;
    std::function<void()> call;
  };

  static std::size_t index(HookKind kind) { return static_cast<std::size_t>(kind); }

  void fire(HookKind kind) {
    std::lock_guard lock(hooks_mutex_);
    if (std::exchange(fired_[index(kind)], true)) return;
    for (Hook& hook : hooks_) {
      if (hook.kind == kind) hook.call();
    }
  }

  // Hooks run while this is held, so that removing one waits for its call.
  std::mutex hooks_mutex_;
  std::array<bool, 2> fired_{};     // guarded by hooks_mutex_, by HookKind
  std::uint64_t last_hook_id_ = 0;  // guarded by hooks_mutex_
  std::vector<Hook> hooks_;         // guarded by hooks_mutex_
};

namespace {

class BoundedRoute final : public ResultRoute {
 public:
  explicit BoundedRoute(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  bool send(ResultEvent&& event) override { return queue_with_room(Queued{std::move(event), nullptr}); }

  bool send_undecoded(std::unique_ptr<UndecodedRows> rows) override {
    return queue_with_room(Queued{ResultEvent{ResultEvent::Rows{}}, std::move(rows)});
  }

  ResultSender::TrySend try_send(ResultEvent& event) override {
    std::lock_guard lock(mutex_);
    if (closed_) return ResultSender::TrySend::gone;
    if (queue_.size() >= capacity_) return ResultSender::TrySend::full;
    push(Queued{std::move(event), nullptr});
    return ResultSender::TrySend::delivered;
  }

  bool gone() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::optional<ResultEvent> receive() {
    std::unique_lock lock(mutex_);
    const auto ready = [this] { return closed_ || senders_gone_ || !queue_.empty(); };
    if (!ready() && last_was_rows_) {
      waiting_ = Waiting::briefly;
      items_.wait_for(lock, kBriefWait, ready);
    }
    if (!ready()) {
      waiting_ = Waiting::until_woken;
      items_.wait(lock, ready);
    }
    waiting_ = Waiting::no;
    if (closed_ || queue_.empty()) return std::nullopt;
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    last_was_rows_ = std::holds_alternative<ResultEvent::Rows>(item.event.value);
    room_.notify_one();
    lock.unlock();
    if (item.undecoded) return decoded(*item.undecoded);
    return std::move(item.event);
  }

 protected:
  void stop_sending() override {
    std::deque<Queued> dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    room_.notify_all();
    items_.notify_all();
  }

  void senders_gone() override {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    items_.notify_all();
  }

 private:
  // While rows stream, the receiver waits briefly for the next batch and the sender wakes it only once a few are
  // queued: waking another thread costs the sender more than writing a batch's cells (nearly a fifth of its time
  // on a stream of small rows, woken once per batch). A pause in the rows costs the receiver at most the brief wait.
  static constexpr std::size_t kBatchesPerWake = 4;
  static constexpr std::chrono::milliseconds kBriefWait{1};
  enum class Waiting : std::uint8_t { no, briefly, until_woken };

  // An event, or an undecoded batch standing for its Rows event.
  struct Queued {
    ResultEvent event;
    std::unique_ptr<UndecodedRows> undecoded;
  };

  bool queue_with_room(Queued&& item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    push(std::move(item));
    return true;
  }

  void push(Queued&& item) {
    const bool rows = std::holds_alternative<ResultEvent::Rows>(item.event.value);
    queue_.push_back(std::move(item));
    if (!rows || waiting_ != Waiting::briefly || queue_.size() >= std::min(kBatchesPerWake, capacity_)) {
      items_.notify_one();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;   // a slot came free, or the receiver left
  std::condition_variable items_;  // an event came, the senders left, or the receiver left
  std::deque<Queued> queue_;       // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_: the receiver cancelled or left
  bool senders_gone_ = false;      // guarded by mutex_
  Waiting waiting_ = Waiting::no;  // guarded by mutex_: how the receiver waits for the next event
  bool last_was_rows_ = false;     // guarded by mutex_: the receiver's last event was a batch of rows
};

class InlineRoute final : public ResultRoute {
 public:
  explicit InlineRoute(std::function<bool(ResultEvent&&)> consume) : consume_(std::move(consume)) {}

  bool send(ResultEvent&& event) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (!consume_(std::move(event))) stopped_ = true;
    // What the consumer left in the batch is refilled by the next one.
    if (auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) keep_spent(std::move(rows->rows));
    return !stopped_;
  }

  bool send_undecoded(std::unique_ptr<UndecodedRows> rows) override {
    if (gone()) return false;
    return send(decoded(*rows));
  }

  ResultSender::TrySend try_send(ResultEvent& event) override {
    return send(std::move(event)) ? ResultSender::TrySend::delivered : ResultSender::TrySend::gone;
  }

  bool gone() const override {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 protected:
  void stop_sending() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  void senders_gone() override {}

 private:
  // Held while consume_ runs, so that it sees one event at a time.
  mutable std::mutex mutex_;
  std::function<bool(ResultEvent&&)> consume_;  // guarded by mutex_
  bool stopped_ = false;                        // guarded by mutex_
};

}  // namespace
}  // namespace detail

// ------------------------------------------------------ registrations --

CancelHookRegistration::CancelHookRegistration(std::shared_ptr<detail::ResultRoute> route, std::uint64_t id)
    : route_(std::move(route)), id_(id) {}

CancelHookRegistration::CancelHookRegistration(CancelHookRegistration&& other) noexcept
    : route_(std::move(other.route_)), id_(other.id_) {}

CancelHookRegistration& CancelHookRegistration::operator=(CancelHookRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    route_ = std::move(other.route_);
    id_ = other.id_;
  }
  return *this;
}

CancelHookRegistration::~CancelHookRegistration() { reset(); }

void CancelHookRegistration::reset() {
  if (route_) route_->remove_hook(id_);
  route_.reset();
}

ResultCancelHandle::ResultCancelHandle(std::weak_ptr<detail::ResultRoute> route) : route_(std::move(route)) {}

void ResultCancelHandle::cancel() const {
  if (auto route = route_.lock()) route->cancel();
}

void ResultCancelHandle::stop_past_cap() const {
  if (auto route = route_.lock()) route->stop_past_cap();
}

// ------------------------------------------------------------- sender --

ResultSender::ResultSender(std::shared_ptr<detail::ResultRoute> route) : route_(std::move(route)) {}

ResultSender::ResultSender(const ResultSender& other) : route_(other.route_) {
  if (route_) route_->add_sender();
}

ResultSender& ResultSender::operator=(const ResultSender& other) {
  if (this != &other) {
    release();
    route_ = other.route_;
    if (route_) route_->add_sender();
  }
  return *this;
}

ResultSender::ResultSender(ResultSender&& other) noexcept : route_(std::move(other.route_)) {}

ResultSender& ResultSender::operator=(ResultSender&& other) noexcept {
  if (this != &other) {
    release();
    route_ = std::move(other.route_);
  }
  return *this;
}

ResultSender::~ResultSender() { release(); }

void ResultSender::release() {
  if (route_) route_->drop_sender();
  route_.reset();
}

bool ResultSender::send(ResultEvent event) { return route_ && route_->send(std::move(event)); }

bool ResultSender::send_undecoded(std::unique_ptr<UndecodedRows> rows) {
  if (!rows) return !receiver_gone();
  return route_ && route_->send_undecoded(std::move(rows));
}

std::vector<ResultRow> ResultSender::take_spent_rows() {
  return route_ ? route_->take_spent() : std::vector<ResultRow>{};
}

std::uint64_t ResultSender::rows_read_per_set() const {
  return route_ ? route_->rows_read_per_set : std::numeric_limits<std::uint64_t>::max();
}

PastCap ResultSender::may_stop_past_cap(bool wait) const {
  if (!route_ || !route_->may_stop_past_cap) return PastCap::read_on;
  return route_->may_stop_past_cap(wait);
}

ResultSender::TrySend ResultSender::try_send(ResultEvent& event) {
  return route_ ? route_->try_send(event) : TrySend::gone;
}

bool ResultSender::receiver_gone() const { return !route_ || route_->gone(); }

CancelHookRegistration ResultSender::on_interrupt(std::function<void()> cancel) {
  if (!route_) return {};
  const std::uint64_t id = route_->add_hook(detail::ResultRoute::HookKind::cancel, std::move(cancel));
  return CancelHookRegistration(route_, id);
}

CancelHookRegistration ResultSender::on_stop_past_cap(std::function<void()> stop) {
  if (!route_) return {};
  const std::uint64_t id = route_->add_hook(detail::ResultRoute::HookKind::stop_past_cap, std::move(stop));
  return CancelHookRegistration(route_, id);
}

ResultCancelHandle ResultSender::cancel_handle() const { return ResultCancelHandle(route_); }

// ----------------------------------------------------------- receiver --

ResultReceiver::ResultReceiver(std::shared_ptr<detail::ResultRoute> route) : route_(std::move(route)) {}

ResultReceiver::ResultReceiver(ResultReceiver&& other) noexcept : route_(std::move(other.route_)) {}

ResultReceiver& ResultReceiver::operator=(ResultReceiver&& other) noexcept {
  if (this != &other) {
    cancel();
    route_ = std::move(other.route_);
  }
  return *this;
}

ResultReceiver::~ResultReceiver() { cancel(); }

std::optional<ResultEvent> ResultReceiver::receive() {
  if (!route_) return std::nullopt;
  return static_cast<detail::BoundedRoute&>(*route_).receive();
}

void ResultReceiver::give_back(std::vector<ResultRow> rows) {
  if (route_) route_->keep_spent(std::move(rows));
}

void ResultReceiver::cancel() {
  if (route_) route_->cancel();
}

ResultCancelHandle ResultReceiver::cancel_handle() const { return ResultCancelHandle(route_); }

// ---------------------------------------------------------- factories --

ResultChannel make_result_channel(std::size_t capacity, std::uint64_t rows_read_per_set, StopPastCapCheck may_stop) {
  auto route = std::make_shared<detail::BoundedRoute>(capacity);
  route->rows_read_per_set = rows_read_per_set;
  route->may_stop_past_cap = std::move(may_stop);
  return ResultChannel{ResultSender(route), ResultReceiver(route)};
}

ResultSender make_result_sink(std::function<bool(ResultEvent&&)> consume) {
  return ResultSender(std::make_shared<detail::InlineRoute>(std::move(consume)));
}

bool send_result_event(ResultSender& sender, ResultEvent event) { return sender.send(std::move(event)); }

// ----------------------------------------------------------- collector --

namespace {

// Gathers the first result set of a stream.
class FirstResultSet {
 public:
  void take(ResultEvent&& event) {
    if (auto* columns = std::get_if<ResultEvent::Columns>(&event.value)) {
      if (++column_sets_ == 1) columns_ = std::move(columns->columns);
    } else if (auto* rows = std::get_if<ResultEvent::Rows>(&event.value)) {
      if (column_sets_ > 1) return;
      std::move(rows->rows.begin(), rows->rows.end(), std::back_inserter(rows_));
    }
  }

  RowsPage page(std::string_view sql) && {
    return RowsPage{std::move(columns_), std::move(rows_), std::nullopt, std::string(sql)};
  }

 private:
  std::size_t column_sets_ = 0;
  std::vector<ColumnBrief> columns_;
  std::vector<ResultRow> rows_;
};

// Runs `run(sender)` and gathers the first result set of what it sends.
template <class Run>
Result<RowsPage> collect_first_result_set(std::string_view sql, Run&& run) {
  FirstResultSet collected;
  auto outcome = run(make_result_sink([&collected](ResultEvent&& event) {
    collected.take(std::move(event));
    return true;
  }));
  if (!outcome) return fail(std::move(outcome).error());
  return std::move(collected).page(sql);
}

}  // namespace

Result<RowsPage> collect_results(SqlSession& session, std::string_view sql) {
  return collect_first_result_set(sql, [&](ResultSender sender) { return session.run(sql, std::move(sender)); });
}

Result<RowsPage> collect_analysed_results(SqlSession& session, std::string_view sql,
                                          const StatementAnalysis& analysis) {
  return collect_first_result_set(
      sql, [&](ResultSender sender) { return session.run_analysed(sql, analysis, {}, std::move(sender)); });
}

Result<RowsPage> collect_results_with_params(SqlSession& session, std::string_view sql,
                                             const std::vector<ParamValue>& params) {
  return collect_first_result_set(
      sql, [&](ResultSender sender) { return session.run_with_params(sql, params, std::move(sender)); });
}

Result<RowsPage> collect_own_results_with_params(SqlSession& session, std::string_view sql,
                                                 const std::vector<ParamValue>& params) {
  return collect_first_result_set(
      sql, [&](ResultSender sender) { return session.run_own_with_params(sql, params, std::move(sender)); });
}

}  // namespace pelmar
