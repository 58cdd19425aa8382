// Beast's compiled part, built once for the whole program (with
// BOOST_BEAST_SEPARATE_COMPILATION everywhere, see CMakeLists.txt).
#include <boost/beast/src.hpp>
