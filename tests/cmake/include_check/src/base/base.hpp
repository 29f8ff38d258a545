#pragma once
#include <vector>
#include "mid/mid.hpp"
