#pragma once
// The Beast types of a connection handed over by the server after an upgrade request. Only the
// files that speak Beast include this.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <string>

#include "tools/standin/server.h"

namespace mirt::standin {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct UpgradedConnection {
  TlsStream stream;  // TLS done, no timeout set
  boost::beast::http::request<boost::beast::http::string_body> request;
  boost::beast::flat_buffer buffer;  // bytes read past the request
  std::string user;                  // who authenticated
  Router& router;                    // for in-process JSON-RPC: router.service()
};

}  // namespace mirt::standin
