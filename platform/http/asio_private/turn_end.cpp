// Writes at the end of the I/O thread's turn (see turn.hpp), through a
// scheduler task of ours in place of Asio's reactor.
#include "platform/http/turn.hpp"

#include "platform/http/internal.hpp"

namespace tarnisol::platform::http::detail {

#if defined(TARNISOL_ASIO_REACH)

namespace {

// The thread's context polls through this: a turn that gathered writes
// ends by sending them, one that did not by polling. The completions of
// the writes run as the reactor's do, after this returns; the poll that
// sending them put off comes at the next turn, which such a turn never
// delays (it gathers nothing unless a completion writes again).
class TurnEnd final : public asio::detail::scheduler_task {
 public:
  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    if (waiting_[0].empty() && waiting_[1].empty()) {
      reactor_->run(usec, ops);
      now_ = std::chrono::steady_clock::now();
      return;
    }
    for (auto& lane : waiting_) {
      while (turn::Op* o = lane.front()) {
        lane.pop();
        o->Perform();
        ops.push(o);
      }
    }
  }
  void interrupt() override { reactor_->interrupt(); }

  reach::Reactor* reactor_ = nullptr;
  reach::Scheduler* scheduler_ = nullptr;
  asio::detail::op_queue<turn::Op> waiting_[2];
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

thread_local TurnEnd* tTurn = nullptr;

}  // namespace

void turn::Op::Perform() { result_.done = s_->WriteNow(bufs_, result_.err, result_.sent); }

void turn::Add(Op* op, TurnLane lane) {
  // Work until the completion has run, as for the reactor's operations.
  tTurn->scheduler_->work_started();
  tTurn->waiting_[lane == TurnLane::kBackend ? 0 : 1].push(op);
}

bool TurnEndsHere() { return tTurn != nullptr; }

std::chrono::steady_clock::time_point TurnNow() {
  return tTurn != nullptr ? tTurn->now_ : std::chrono::steady_clock::now();
}

void InstallTurnEnd(asio::io_context& ctx) {
  auto& reactor = asio::use_service<reach::Reactor>(static_cast<asio::execution_context&>(ctx));
  // The reactor becomes the scheduler's task first (a later socket would
  // make it so otherwise, and find our task in its place).
  reactor.init_task();
  auto& scheduler = asio::use_service<reach::Scheduler>(static_cast<asio::execution_context&>(ctx));
  static thread_local TurnEnd end;
  end.reactor_ = &reactor;
  end.scheduler_ = &scheduler;
  {
    reach::Mutex::scoped_lock lk(scheduler.*Member(reach::SchedulerLockOf{}));
    asio::detail::scheduler_task*& task = scheduler.*Member(reach::SchedulerTaskOf{});
    if (task != &reactor) return;
    task = &end;
  }
  tTurn = &end;
}

#endif

}  // namespace tarnisol::platform::http::detail
