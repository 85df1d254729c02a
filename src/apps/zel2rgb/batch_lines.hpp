// Renamed result_lines.hpp; kept for includes not moved yet.
#pragma once

#include "apps/zel2rgb/result_lines.hpp"
