#pragma once
#include <boost/asio/ssl.hpp>
#include <boost/asio.hpp>
#include "base/base.hpp"
#include "local.hpp"
