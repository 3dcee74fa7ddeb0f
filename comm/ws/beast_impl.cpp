// The one translation unit that holds Boost.Beast's compiled parts
// (BOOST_BEAST_SEPARATE_COMPILATION is set for the whole build).
#include <boost/beast/src.hpp>
