// Build-time tool: makes the tray icon's images from the application icon set, at every size
// the panels in use draw, so no panel has to scale the icon: the plain icon, and the icon with
// an unread dot for the attention state. Each size is scaled from the smallest source that is
// at least as large (or copied from one of exactly that size).
// Usage: tray_icons OUTPUT.cpp SIZES SOURCE.png... (SIZES: comma-separated, e.g. 16,22,32)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Source {
    std::string path;
    GdkPixbuf* pixbuf;
};

// Straight RGBA, row by row without padding.
std::vector<unsigned char> rgba_of(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<unsigned char> out;
    for (int y = 0; y < height; ++y) {
        out.insert(out.end(), pixels + y * stride, pixels + y * stride + width * 4);
    }
    return out;
}

// Paints a disc over straight RGBA pixels ("over" compositing with coverage for smooth edges).
void paint_disc(std::vector<unsigned char>& rgba, int size, double cx, double cy, double radius,
                const unsigned char colour[3]) {
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            const double coverage = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
            if (coverage <= 0.0) {
                continue;
            }
            unsigned char* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            const double below = p[3] / 255.0;
            const double alpha = coverage + below * (1.0 - coverage);
            for (int c = 0; c < 3; ++c) {
                const double mixed = (colour[c] * coverage + p[c] * below * (1.0 - coverage)) / alpha;
                p[c] = static_cast<unsigned char>(std::lround(mixed));
            }
            p[3] = static_cast<unsigned char>(std::lround(alpha * 255.0));
        }
    }
}

// The unread dot: red in the top right corner, with a light rim that keeps it apart from the
// icon and from dark panels.
void paint_unread_dot(std::vector<unsigned char>& rgba, int size) {
    static constexpr unsigned char kRim[3] = {0xff, 0xff, 0xff};
    static constexpr unsigned char kDot[3] = {0xe5, 0x39, 0x35};
    const double radius = size * 0.22;
    const double rim = std::max(1.0, size * 0.06);
    const double centre = size - radius - rim;
    paint_disc(rgba, size, centre, size - centre, radius + rim, kRim);
    paint_disc(rgba, size, centre, size - centre, radius, kDot);
}

void write_array(std::ostream& out, const std::string& name, const std::vector<unsigned char>& rgba,
                 int size) {
    out << "const std::uint8_t " << name << "[] = {";
    for (int y = 0; y < size; ++y) {
        out << "\n   ";
        for (int x = 0; x < size * 4; ++x) {
            out << ' ' << static_cast<unsigned>(rgba[(static_cast<std::size_t>(y) * size) * 4 + x]) << ',';
        }
    }
    out << "\n};\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tray_icons OUTPUT.cpp SIZES SOURCE.png...\n");
        return 2;
    }
    std::vector<int> sizes;
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) {
        sizes.push_back(std::atoi(item.c_str()));
        if (sizes.back() <= 0) {
            std::fprintf(stderr, "tray_icons: bad size \"%s\"\n", item.c_str());
            return 2;
        }
    }
    std::vector<Source> sources;
    for (int i = 3; i < argc; ++i) {
        GError* error = nullptr;
        GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[i], &error);
        if (loaded == nullptr) {
            std::fprintf(stderr, "tray_icons: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        if (gdk_pixbuf_get_width(loaded) != gdk_pixbuf_get_height(loaded)) {
            std::fprintf(stderr, "tray_icons: %s is not square\n", argv[i]);
            return 1;
        }
        sources.push_back({argv[i], gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0)});
        g_object_unref(loaded);
    }
    std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
        return gdk_pixbuf_get_width(a.pixbuf) < gdk_pixbuf_get_width(b.pixbuf);
    });

    std::ofstream out(argv[1]);
    out << "// Generated at build time from the application icon set. Do not edit.\n"
        << "#include \"shell/tray/tray_icon_images.hpp\"\n\n"
        << "namespace tessalune::shell::tray {\n\nnamespace {\n\n";
    for (const int size : sizes) {
        const auto source = std::find_if(sources.begin(), sources.end(), [&](const Source& s) {
            return gdk_pixbuf_get_width(s.pixbuf) >= size;
        });
        if (source == sources.end()) {
            std::fprintf(stderr, "tray_icons: no source of %d pixels or more\n", size);
            return 1;
        }
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source->pixbuf, size, size, GDK_INTERP_HYPER);
        auto rgba = rgba_of(scaled);
        g_object_unref(scaled);
        write_array(out, "kIcon" + std::to_string(size), rgba, size);
        paint_unread_dot(rgba, size);
        write_array(out, "kAttention" + std::to_string(size), rgba, size);
    }
    out << "\n} // namespace\n\n";
    for (const char* kind : {"Icon", "Attention"}) {
        out << "const std::array<IconImage, kTrayIconSizes.size()> kTray" << kind << "Images = {{\n";
        for (const int size : sizes) {
            out << "    {" << size << ", " << size << ", k" << kind << size << "},\n";
        }
        out << "}};\n";
    }
    out << "\n} // namespace tessalune::shell::tray\n";
    for (auto& source : sources) {
        g_object_unref(source.pixbuf);
    }
    return out ? 0 : 1;
}
