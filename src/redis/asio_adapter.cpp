#include "redis/asio_adapter.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>

namespace redis {
namespace {

// One attached context. Shared by hiredis (through ev.data) and by every readiness wait in
// flight, so that a wait completing after the context was freed finds it marked gone.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(redisAsyncContext* context, asio::io_context& io)
      : context(context), descriptor(io, context->c.fd) {}

  redisAsyncContext* context;  // null once hiredis has freed it
  asio::posix::stream_descriptor descriptor;
  bool read_wanted = false;
  bool write_wanted = false;
  bool read_armed = false;  // a read wait is in flight
  bool write_armed = false;

  // hiredis re-asks for reads after each one and for writes while output remains, so a
  // one-shot wait per request is enough; a request while a wait is in flight joins that wait.
  void Arm(asio::posix::stream_descriptor::wait_type type, bool& armed, bool& wanted) {
    wanted = true;
    if (armed || context == nullptr) return;
    armed = true;
    descriptor.async_wait(type, [self = shared_from_this(), type, &armed,
                                 &wanted](const boost::system::error_code& error) {
      armed = false;
      if (error || self->context == nullptr || !wanted) return;
      wanted = false;
      if (type == asio::posix::stream_descriptor::wait_read) {
        redisAsyncHandleRead(self->context);
      } else {
        redisAsyncHandleWrite(self->context);
      }
    });
  }
};

struct Holder {
  std::shared_ptr<Watch> watch;
};

Watch& Of(void* data) { return *static_cast<Holder*>(data)->watch; }

void AddRead(void* data) {
  Watch& w = Of(data);
  w.Arm(asio::posix::stream_descriptor::wait_read, w.read_armed, w.read_wanted);
}
void DelRead(void* data) { Of(data).read_wanted = false; }
void AddWrite(void* data) {
  Watch& w = Of(data);
  w.Arm(asio::posix::stream_descriptor::wait_write, w.write_armed, w.write_wanted);
}
void DelWrite(void* data) { Of(data).write_wanted = false; }

void Cleanup(void* data) {
  auto* holder = static_cast<Holder*>(data);
  holder->watch->context = nullptr;
  // Cancels the waits in flight; the descriptor stays open for hiredis to close.
  (void)holder->watch->descriptor.release();
  delete holder;
}

}  // namespace

bool AttachToAsio(redisAsyncContext* context, asio::io_context& io) {
  if (context->ev.data != nullptr) return false;
  auto* holder = new Holder{std::make_shared<Watch>(context, io)};
  context->ev.addRead = AddRead;
  context->ev.delRead = DelRead;
  context->ev.addWrite = AddWrite;
  context->ev.delWrite = DelWrite;
  context->ev.cleanup = Cleanup;
  context->ev.data = holder;
  // The first write readiness tells hiredis that the connection is made.
  AddRead(holder);
  AddWrite(holder);
  return true;
}

}  // namespace redis
