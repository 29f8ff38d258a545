#include <openssl/ssl.h>
#include <png.h>
#include "mid/mid.hpp"
