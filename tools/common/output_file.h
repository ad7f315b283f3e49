// The tools' result files are written by the rig's shared file writer (platform/files).
#pragma once

#include "platform/files/input_file.h"
#include "platform/files/output_file.h"

namespace rigtools {
using rig::files::checkInputFile;
using rig::files::OutputFile;
using rig::files::sameFile;
}  // namespace rigtools
