// The one translation unit that holds Boost.Asio's compiled parts
// (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole build).
#include <boost/asio/impl/src.hpp>
