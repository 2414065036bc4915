#pragma once
// The device's TLS identity: a fresh self-signed certificate for every start.
#include <boost/asio/ssl/context.hpp>

namespace tally::sim {

// A server context holding a new P-256 key and a self-signed certificate for it.
// Throws std::runtime_error when OpenSSL fails.
boost::asio::ssl::context MakeSelfSignedContext();

}  // namespace tally::sim
