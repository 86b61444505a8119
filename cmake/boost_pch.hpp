// Precompiled for every target that uses Asio or Beast: parsing these headers dominates their
// compile time, which matters on a two-core CI machine.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
