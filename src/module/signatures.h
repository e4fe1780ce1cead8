// Pieces of the native signatures shown by help(), spelled as the stub spells them.
#pragma once

/// A file-name parameter: what the built-in open accepts as a name.
#define QUORVEX_PATH_TYPE "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
