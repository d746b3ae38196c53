/*
 * Maps a failed read's error code to an answer, body reads falling back on the general mapping.
 */
#include "server/read_outcome.hpp"

#include <boost/asio/error.hpp>

namespace server {

Refusal RefusalOfReadError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::timed_out) return {408, "Request Timeout"};
  return {502, "Bad Gateway"};
}

Refusal RefusalOfBodyReadError(const boost::system::error_code& ec) {
  // Tested first, because RefusalOfReadError would answer eof with 502.
  if (ec == boost::asio::error::eof) return {400, "unexpected EOF"};
  return RefusalOfReadError(ec);
}

}  // namespace server
