// The one translation unit that compiles Asio's TLS layer, for every library that speaks TLS over
// Asio (the web server, the IEC 104 client); it is linked in only where one of them is.
#include <boost/asio/ssl/impl/src.hpp>
