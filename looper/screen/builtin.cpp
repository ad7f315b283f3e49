/*
 * Looks up a picture compiled into the program by name and decodes it from memory as a GIF.
 */
#include "looper/screen/builtin.h"

#include "looper/assets/embedded.h"
#include "looper/screen/gifdecoder.h"

bool loadBuiltinPicture(std::string_view name, vtimage& image) {
    const vtembedded picture = embeddedPicture(name);
    if (!picture.data) return false;
    return loadImage(std::string(name), image, picture.data, picture.size, true);
}
