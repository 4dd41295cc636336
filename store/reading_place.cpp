/*
 * Keeps a most-recent-first list of reading places in memory and converts it to tab-separated text
 * and back. load reads the file under a size bound and hands it to parse, which takes a line only
 * when parseLine finds its seven fields valid. remember applies the same checks before a place
 * enters the list, so what serialize writes is what parse accepts. Nothing reaches the disk until
 * save is called. readingSwitch stands apart and reads one yes-or-no setting through QSettings.
 */
#include "store/reading_place.h"

#include "app/core/replace_file.h"
#include "reader/page_geometry.h"
#include "store/catalog_text.h"

#include <QSettings>
#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

namespace folivo {
namespace {

// The first line; a file that starts otherwise is not a places file of this version.
constexpr std::string_view kFileTag = "FolivoReadingPlaces 1";
// Bounds the whole key, prefix and number included. remember ignores a longer key, and parseLine
// drops its line.
constexpr size_t kMaxKeyLength = 64;
// A zoom far outside what the zoom steps reach is a damaged value.
constexpr double kMaxZoom = 64.0;

// Two lowercase digits per byte, high half first, so an id with spaces, tabs or non-ASCII bytes
// still gives a key that validKey accepts.
std::string hexOf(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned because a negative char would index outside the table.
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Printable ASCII without the space. This keeps out tab and newline, which separate the fields and
// lines of the file.
bool validKey(std::string_view key)
{
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// What a place's fields may hold: what the file is read back with.
bool validEntry(int entry)
{
    return entry >= 0 && entry < static_cast<int>(kMaxCatalogEntries);
}
// -1 passes as the unknown entry; other values must index the zoom list.
bool validZoomEntry(int zoomEntry)
{
    return zoomEntry >= -1 && zoomEntry < kZoomEntryCount;
}
// from_chars also reads "nan" and "inf" as doubles, so a field that parsed as a number still needs
// this check.
bool validZoom(double zoom)
{
    return std::isfinite(zoom) && zoom >= 0 && zoom <= kMaxZoom;
}
bool validFraction(double v)
{
    return std::isfinite(v) && v >= 0 && v <= 1;
}

// The whole field must be the number: "12x" stops before the end and fails, and so does an empty
// field.
template <typename T>
bool readNumber(std::string_view field, T& value)
{
    const char* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Empty fields are kept, so "a\t\tb" gives three and an empty line gives one. The views point into
// `line` and are good only as long as its text.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

// The field order is key, entry, zoom entry, fitted, zoom, across, down, and must match serialize.
std::optional<std::pair<std::string, ReadingPlace>> parseLine(std::string_view line)
{
    const std::vector<std::string_view> f = splitFields(line);
    if (f.size() != 7 || !validKey(f[0])) return std::nullopt;
    ReadingPlace p;
    int fitted = 0;
    if (!readNumber(f[1], p.entry) || !readNumber(f[2], p.zoomEntry) || !readNumber(f[3], fitted) ||
        !readNumber(f[4], p.zoom) || !readNumber(f[5], p.across) || !readNumber(f[6], p.down))
        return std::nullopt;
    if (!validEntry(p.entry) || !validZoomEntry(p.zoomEntry) || (fitted != 0 && fitted != 1) || !validZoom(p.zoom) ||
        !validFraction(p.across) || !validFraction(p.down))
        return std::nullopt;
    p.fitted = fitted == 1;
    return std::make_pair(std::string(f[0]), p);
}

// to_chars gives the shortest text that reads back as the same double, whatever the locale, so a
// place survives saving and loading unchanged.
void appendNumber(std::string& out, double value)
{
    char buffer[32];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? ptr : buffer);
}

}  // namespace

// An id of the bytes "A1" with book number 3 gives "id:4131-3". The prefixes keep the two kinds of
// key from colliding.
std::string readingPlaceKey(const BookHeader& header, const std::string& bookPath)
{
    const std::string id = fixedField(header.bookId, sizeof header.bookId);
    if (!id.empty()) return "id:" + hexOf(id) + "-" + std::to_string(header.bookNumber);
    struct stat st {};
    if (bookPath.empty() || ::stat(bookPath.c_str(), &st) != 0) return {};
    return "file:" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

// Reads nothing from disk; the list stays empty until load or parse fills it.
ReadingPlaces::ReadingPlaces(std::string path, size_t capacity) : path_(std::move(path)), capacity_(capacity) {}

void ReadingPlaces::load()
{
    // Cleared first, so a missing or oversized file leaves an empty list and not the previous one.
    places_.clear();
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    // One byte more than the bound is asked for: a file of exactly the bound passes, a longer one
    // shows itself by filling the extra byte.
    std::string text(kMaxReadingPlacesFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got > kMaxReadingPlacesFile) return;
    text.resize(got);
    parse(text);
}

void ReadingPlaces::parse(std::string_view text)
{
    places_.clear();
    const size_t firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != kFileTag) return;
    text.remove_prefix(firstEnd + 1);
    // Lines run from the most recent on, so stopping at the capacity leaves out the oldest.
    while (!text.empty() && places_.size() < capacity_) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline must empty the text here: npos + 1 is 0, which would
        // remove nothing and read the same line again.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto place = parseLine(line);
        if (!place) continue;
        // A key twice: the first (most recent) stands.
        if (find(place->first)) continue;
        places_.push_back(std::move(*place));
    }
}

// The order of the lines is the only record of which book was read last.
std::string ReadingPlaces::serialize() const
{
    std::string out(kFileTag);
    out += '\n';
    for (const auto& [key, p] : places_) {
        out += key;
        out += '\t' + std::to_string(p.entry) + '\t' + std::to_string(p.zoomEntry) + '\t' + (p.fitted ? '1' : '0');
        out += '\t';
        appendNumber(out, p.zoom);
        out += '\t';
        appendNumber(out, p.across);
        out += '\t';
        appendNumber(out, p.down);
        out += '\n';
    }
    return out;
}

bool ReadingPlaces::save(std::string* error) const
{
    return replaceFile(path_, serialize(), false, error);
}

std::optional<ReadingPlace> ReadingPlaces::find(const std::string& key) const
{
    const auto it = std::find_if(places_.begin(), places_.end(), [&key](const auto& p) { return p.first == key; });
    if (it == places_.end()) return std::nullopt;
    return it->second;
}

void ReadingPlaces::remember(const std::string& key, const ReadingPlace& place)
{
    // A place without a page is no place; the other fields are put right as the file would
    // read them.
    if (!validKey(key) || !validEntry(place.entry) || capacity_ == 0) return;
    // Taking the old entry out first keeps each key single and moves a known book to the front.
    places_.erase(std::remove_if(places_.begin(), places_.end(), [&key](const auto& p) { return p.first == key; }),
                  places_.end());
    ReadingPlace clean = place;
    // Not-a-number is replaced before the clamp, which would let it through. 1.3 becomes 1, -0.2
    // becomes 0 and an infinity becomes 0.
    clean.across = std::clamp(std::isfinite(clean.across) ? clean.across : 0.0, 0.0, 1.0);
    clean.down = std::clamp(std::isfinite(clean.down) ? clean.down : 0.0, 0.0, 1.0);
    if (!validZoomEntry(clean.zoomEntry)) clean.zoomEntry = -1;
    if (!validZoom(clean.zoom)) clean.zoom = 0;
    places_.insert(places_.begin(), {key, clean});
    // Cuts from the back, where the oldest places are.
    if (places_.size() > capacity_) places_.resize(capacity_);
}

bool readingSwitch(const char* key, bool fallback)
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quorvel"), QStringLiteral("Folivo"));
    settings.beginGroup(QStringLiteral("Reading"));
    const QVariant value = settings.value(QLatin1String(key));
    if (!value.isValid()) return fallback;
    // Case and outer spaces do not count, so " Yes " is true. Text that is none of the eight words
    // gives `fallback`.
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes") ||
        text == QLatin1String("on"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no") ||
        text == QLatin1String("off"))
        return false;
    return fallback;
}

}  // namespace folivo
