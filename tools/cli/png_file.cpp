/*
 * Writes an RGB image to a PNG file through libpng. writePng owns the file and the row pointers,
 * while encode makes the libpng calls and turns any failure into false. The file is closed on
 * either outcome, and a failed one is then removed.
 */
#include "png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli_error.h"

namespace tavi_cli {
namespace {

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Runs on each return from encode, including those where creating a structure failed, so either
  // pointer may still be null.
  ~PngWrite() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// libpng reports errors by longjmp; nothing with a destructor lives between
// the setjmp and the calls that may jump.
bool encode(std::FILE* file, const RgbImage& image, const std::vector<png_bytep>& rows,
            png_text* text) {
  PngWrite write;
  write.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (write.png == nullptr) {
    return false;
  }
  write.info = png_create_info_struct(write.png);
  if (write.info == nullptr) {
    return false;
  }
  if (setjmp(png_jmpbuf(write.png))) {
    return false;
  }
  png_init_io(write.png, file);
  png_set_IHDR(write.png, write.info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (text != nullptr) {
    png_set_text(write.png, write.info, text, 1);
  }
  png_write_info(write.png, write.info);
  png_write_image(write.png, const_cast<png_bytepp>(rows.data()));
  png_write_end(write.png, nullptr);
  return true;
}

}  // namespace

void writePng(const std::string& path, const RgbImage& image, const std::string& description) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw CliError("cannot write " + path + ": " + std::strerror(errno));
  }
  // The rows point straight into the image's pixels without copying, so the image must stay
  // unchanged until encode returns.
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.at(0, y));
  }
  // png_text takes pointers to mutable characters, so key and value are local copies that must
  // outlive the encode call.
  std::string key = "Description";
  std::string value = description;
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = key.data();
  text.text = value.data();
  text.text_length = value.size();
  const bool encoded = encode(file, image, rows, description.empty() ? nullptr : &text);
  // Closing flushes buffered data, so a full disk may show up only here; that is why its result
  // counts as much as the encoder's.
  const bool closed = std::fclose(file) == 0;
  if (!encoded || !closed) {
    std::remove(path.c_str());
    throw CliError("cannot write " + path + ": PNG encoding failed");
  }
}

}  // namespace tavi_cli
