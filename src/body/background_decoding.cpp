#include "body/background_decoding.hpp"

#include "body/body_decoder.hpp"
#include "work/slow_work_pool.hpp"

namespace body {
namespace {

bool MayTakeLong(const http::Request& request) {
  // A form the server parsed while reading only fills fields: quick, whatever its size.
  if (request.form != nullptr) return false;
  return request.body.size() > work::kInlineWorkBytes ||
         !request.Header("Content-Encoding").value_or("").empty();
}

}  // namespace

boost::asio::awaitable<web::Error> DecodeBodyInBackground(const http::Request& request,
                                                          BodyFields fields) {
  if (!MayTakeLong(request)) co_return DecodeBody(request, fields);
  co_return co_await work::SlowWorkPool().Run(
      [&request, fields] { return DecodeBody(request, fields); });
}

}  // namespace body
