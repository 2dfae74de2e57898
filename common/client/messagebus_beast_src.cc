// The messagebus client's one translation unit that compiles Asio and Beast
// (BOOST_*_SEPARATE_COMPILATION); messagebus_socket.cc is the only other that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
