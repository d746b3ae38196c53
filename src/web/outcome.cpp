/*
 * Gives an Outcome as one coroutine, making a new frame only for a finished one.
 */
#include "web/outcome.hpp"

namespace web {
namespace {

asio::awaitable<Error> Finished(Error error) { co_return error; }

}  // namespace

Outcome::operator asio::awaitable<Error>() && {
  if (!Ready()) return TakePending();
  return Finished(TakeError());
}

}  // namespace web
