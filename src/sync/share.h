// The shared-album record under the name the media status uses; the client is sync/shares.h.
#pragma once

#include "sync/shares.h"

namespace brisolt::sync {

using Share = shares::Share;

}  // namespace brisolt::sync
