// Build-time tool: decodes a PNG and writes its pixels as straight RGBA bytes into a C++
// source file, so the program carries its default window icon without decoding it at start.
// Usage: icon_rgba INPUT.png OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon_rgba INPUT.png OUTPUT.cpp\n");
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[1], &error);
    if (loaded == nullptr) {
        std::fprintf(stderr, "icon_rgba: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);

    std::ofstream out(argv[2]);
    out << "// Generated from " << argv[1] << " at build time. Do not edit.\n"
        << "#include \"shell/window_icon.hpp\"\n\n"
        << "namespace tessalune::shell {\n\n"
        << "const int kWindowIconWidth = " << width << ";\n"
        << "const int kWindowIconHeight = " << height << ";\n"
        << "const std::uint8_t kWindowIconRgba[] = {";
    for (int y = 0; y < height; ++y) {
        out << "\n   ";
        for (int x = 0; x < width * 4; ++x) {
            out << ' ' << static_cast<unsigned>(pixels[y * stride + x]) << ',';
        }
    }
    out << "\n};\nconst std::size_t kWindowIconSize = sizeof(kWindowIconRgba);\n\n} // namespace "
           "tessalune::shell\n";
    g_object_unref(pixbuf);
    return out ? 0 : 1;
}
