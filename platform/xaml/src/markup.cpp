// The markup loader on RapidXml.
#include "xaml/markup.h"

#include <fcntl.h>
#include <rapidxml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "common/regular_file.h"
#include "util.h"
#include "winrt/package.h"

namespace soundry::xaml {

namespace {

constexpr HRESULT kXamlParseFailed = static_cast<HRESULT>(0x802B000AL);
constexpr std::string_view kPresentation = "http://schemas.microsoft.com/winfx/2006/xaml/presentation";
constexpr std::string_view kXaml = "http://schemas.microsoft.com/winfx/2006/xaml";
constexpr std::string_view kCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The mutex, the folder and its counter are function-local statics, so each is initialised on
// first use and can be called from another static initialiser. This mutex guards folder_override;
// hold it while reading or writing the path.
std::mutex& folder_lock() {
    static std::mutex m;
    return m;
}
std::filesystem::path& folder_override() {
    static std::filesystem::path folder;
    return folder;
}
// Counts the changes of folder_override (so that readers see one without taking the lock).
std::atomic<std::uint64_t>& folder_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

// A new object, and the same as an element when it is one.
struct Made {
    // `element` is a raw pointer into the object that `object` owns, so it may be used only while
    // a shared_ptr keeps that object alive. It stays null for types such as Storyboard that are no
    // FrameworkElement.
    std::shared_ptr<DependencyObject> object;
    FrameworkElement* element = nullptr;
};
using Factory = Made (*)();
template <class T>
Made make() {
    auto object = detail::make_object<T>();
    FrameworkElement* element = nullptr;
    if constexpr (std::is_base_of_v<FrameworkElement, T>) element = object.get();
    return {std::move(object), element};
}

}  // namespace

// The message reads "file:line: what", for example "Main.xaml:12: unknown element Foo". A line of
// 0 means that the position did not lie in the markup buffer, see line_of.
MarkupError::MarkupError(std::string const& file, int line, std::string const& what)
    : hresult_error(kXamlParseFailed, winrt::to_hstring(file + ":" + std::to_string(line) + ": " + what)), file_(file), line_(line) {}

namespace {
Made make_element(std::string_view name) {
    // A short list: scanning it beats hashing the name.
    static constexpr std::pair<std::string_view, Factory> kFactories[] = {
        {"Canvas", &make<Canvas>},
        {"Image", &make<Image>},
        {"Grid", &make<Grid>},
        {"StackPanel", &make<StackPanel>},
        {"Border", &make<Border>},
        {"Viewbox", &make<Viewbox>},
        {"ScrollViewer", &make<ScrollViewer>},
        {"TextBlock", &make<TextBlock>},
        {"TextBox", &make<TextBox>},
        {"Button", &make<Button>},
        {"HyperlinkButton", &make<HyperlinkButton>},
        {"ToggleButton", &make<ToggleButton>},
        {"CheckBox", &make<CheckBox>},
        {"RadioButton", &make<RadioButton>},
        {"Slider", &make<Slider>},
        {"ComboBox", &make<ComboBox>},
        {"ComboBoxItem", &make<ComboBoxItem>},
        {"Page", &make<Page>},
        {"Frame", &make<Frame>},
        {"UserControl", &make<UserControl>},
        {"ContentDialog", &make<ContentDialog>},
        {"RowDefinition", &make<RowDefinition>},
        {"ColumnDefinition", &make<ColumnDefinition>},
        {"TranslateTransform", &make<TranslateTransform>},
        {"Storyboard", &make<Storyboard>},
        {"DoubleAnimation", &make<DoubleAnimation>},
        {"ObjectAnimationUsingKeyFrames", &make<ObjectAnimationUsingKeyFrames>},
        {"DiscreteObjectKeyFrame", &make<DiscreteObjectKeyFrame>},
        {"VisualStateGroup", &make<VisualStateGroup>},
        {"VisualState", &make<VisualState>},
        {"Setter", &make<Setter>},
    };
    // The match is exact and case-sensitive. A new element type has to be listed here before
    // markup or create_element can make it.
    for (auto const& [known, factory] : kFactories)
        if (known == name) return factory();
    // Both pointers are null for an unknown name: create_element hands that null on, while
    // Builder::build turns it into a MarkupError.
    return {};
}
}  // namespace

std::shared_ptr<DependencyObject> create_element(std::string_view name) { return make_element(name).object; }

void set_app_folder(std::filesystem::path folder) {
    // The folder is stored before the counter rises, both under the lock. package_image reads them
    // the other way round, counter first, so a change in between can pair a new folder with an old
    // count, which costs one more refill, but not an old folder with a new count.
    std::lock_guard lock(folder_lock());
    folder_override() = std::move(folder);
    folder_generation().fetch_add(1, std::memory_order_acq_rel);
}

namespace {

std::filesystem::path resolve_in(std::filesystem::path const& base, std::string_view uri) {
    if (base.empty()) return {};
    std::string_view rest = uri;
    constexpr std::string_view kScheme = "ms-appx:///";
    if (rest.substr(0, kScheme.size()) == kScheme) rest.remove_prefix(kScheme.size());
    else if (rest.find(':') != std::string_view::npos) return {};
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return {};
    // Package files only: a path that climbs out of the package folder resolves to nothing.
    const auto normal = (base / std::filesystem::path(std::string(rest))).lexically_normal();
    // Both sides are normalised so that ".." steps are folded before the comparison. For the base
    // /app, "img/../a.png" becomes /app/a.png and passes, while "../b.png" becomes /b.png, whose
    // relative form starts with ".." and is refused.
    const auto relative = normal.lexically_relative(base.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return {};
    return normal;
}

// The pixel size of a PNG from its header (0 x 0 when the file is missing or no PNG).
Size png_size(std::filesystem::path const& file) {
    Size size{};
    // 24 bytes are just enough: the 8-byte signature, the 8 bytes of length and type that open the
    // first chunk, then width and height of 4 bytes each. A shorter file fails the size test below
    // and keeps 0 x 0.
    const auto header = detail::read_regular_file(file, 24);
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (header && header->size() == 24 && std::equal(kSignature, kSignature + 8, reinterpret_cast<unsigned char const*>(header->data()))) {
        // PNG stores its integers with the highest byte first, so the bytes 00 00 01 2C at `at`
        // give 1 * 256 + 44 = 300. The cast to unsigned char keeps bytes from 0x80 up from being
        // sign-extended into the higher bits.
        auto be = [&](int at) {
            auto byte = [&](int i) { return std::uint32_t(static_cast<unsigned char>((*header)[at + i])); };
            return static_cast<double>((byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3));
        };
        size = {be(16), be(20)};
    }
    return size;
}

}  // namespace

std::filesystem::path resolve_app_uri(std::string_view uri) {
    // The folder of a current manifest wins over the one from set_app_folder, which counts only
    // when there is no manifest. package_image follows the same order, so change both together.
    if (auto manifest = winrt::impl::current_manifest()) return resolve_in(manifest->folder, uri);
    std::lock_guard lock(folder_lock());
    return resolve_in(folder_override(), uri);
}

namespace detail {

// Returns at most `limit` bytes, or nothing when the file cannot be opened; an empty file gives an
// empty string, not nullopt. The descriptor belongs to this function from the successful open
// until the close below.
std::optional<std::string> read_regular_file(std::filesystem::path const& file, std::size_t limit) {
    const soundry::RegularFile opened = soundry::open_regular_file_fd(file.c_str());
    if (opened.fd < 0) return std::nullopt;
    const int fd = opened.fd;
    const struct stat& st = opened.status;
    // The size from the open is only a first guess for the buffer, cut to the limit. png_size
    // passes 24, so a large image costs a buffer of 24 bytes and not one of the file's size.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)), '\0');
    std::size_t got = 0;
    for (;;) {
        // A full buffer does not prove the end of the file; a read that returns 0 does. A file of
        // 100 bytes under a large limit fills its 100, grows the buffer to 4096, reads 0 and is
        // cut back to 100. At the limit the loop stops without another read.
        if (got == bytes.size()) {
            if (got >= limit) break;
            bytes.resize(std::min<std::size_t>(limit, std::max<std::size_t>(4096, got * 2)));  // the file grew
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal that interrupts the read before any byte arrives is no failure, so the same
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

std::shared_ptr<const PackageImage> package_image(std::string_view uri) {
    // Pages name the same few image files many times: each thread remembers what the URIs
    // it met name, for as long as the package folder stays the same.
    struct Cache {
        // Holding the manifest keeps its address from being reused while the cache refers to it,
        // so comparing the pointers is enough to notice a different manifest.
        std::shared_ptr<const winrt::impl::Manifest> manifest;
        std::uint64_t folder_generation = 0;
        // Without this flag a fresh cache (null manifest, generation 0) would look up to date to a
        // process that has no manifest and has not set a folder, and its base would not be filled
        // in on purpose but by accident.
        bool valid = false;
        std::filesystem::path base;
        std::unordered_map<std::string, std::shared_ptr<const PackageImage>, StringHash, std::equal_to<>> images;
    };
    // One cache per thread means that a hit needs no lock; the shared folder is locked only while
    // the cache is refilled.
    thread_local Cache cache;
    auto manifest = winrt::impl::current_manifest();
    const auto generation = folder_generation().load(std::memory_order_acquire);
    // The generation matters only without a manifest, since the folder override is not used when
    // there is one. A change drops every remembered image, because the same URI may now name
    // another file.
    if (!cache.valid || manifest != cache.manifest || (!manifest && generation != cache.folder_generation)) {
        cache.images.clear();
        if (manifest) cache.base = manifest->folder;
        else {
            std::lock_guard lock(folder_lock());
            cache.base = folder_override();
        }
        cache.manifest = std::move(manifest);
        cache.folder_generation = generation;
        cache.valid = true;
    }
    if (auto it = cache.images.find(uri); it != cache.images.end()) return it->second;
    auto image = std::make_shared<PackageImage>();
    image->uri = uri;
    // Resolved against the cached base and not through resolve_app_uri, so that each entry belongs
    // to the manifest or generation the cache was filled for.
    const auto path = resolve_in(cache.base, uri);
    image->file = path.string();
    // A URI that resolves to nothing still gets an image, with an empty file and no size read. It
    // is remembered like the others, so a file that was missing at first is not looked for again
    // on this thread until the cache is emptied.
    if (!path.empty()) image->size = png_size(path);
    // Bounds the memory when URIs keep changing: the 4097th distinct URI empties the map and
    // starts anew. Images already handed out live on through their shared_ptr.
    if (cache.images.size() >= 4096) cache.images.clear();
    cache.images.emplace(image->uri, image);
    return image;
}

}  // namespace detail

namespace {

// A property set on the scratch root, kept as text so that adopt can set it again on the caller's
// instance. The line is worked out during the build so that a failure there can still name it.
struct Attribute {
    std::string name, value;
    int line;
};

// Elements nest at most this deep: the parser and the builder go one call down per level, so
// deeper markup is refused before it is parsed.
constexpr std::size_t kMaxMarkupDepth = 256;

// The start of the first element nested deeper than `limit`, or null; elements are counted as
// the parser opens and closes them (comments, CDATA, declarations and quoted values skipped).
const char* too_deep(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, i = 0;
    // Without an end mark this jumps to the end of the text, which ends the scan with no finding
    // and leaves the broken markup to the parser.
    auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        const auto open = text.find('<', i);
        if (open == std::string_view::npos) break;
        i = open + 1;
        const std::string_view rest = text.substr(open);
        if (rest.starts_with("<!--")) skip_past("-->");
        else if (rest.starts_with("<![CDATA[")) skip_past("]]>");
        else if (rest.starts_with("<?")) skip_past("?>");
        else if (rest.starts_with("</")) {
            // The test keeps a stray closing tag from wrapping the unsigned depth round to a huge
            // number, which would make the next element look too deep.
            if (depth > 0) --depth;
            skip_past(">");
        } else if (rest.starts_with("<!")) skip_past(">");
        else {
            // Reads to the '>' that ends the tag, passing over one inside quotes as in Text="a >
            // b". Here `i` already stands behind the '>', so text[i - 2] is the character before
            // it. A '/' there marks a self-closed element, which is not counted since nothing can
            // nest in it: <a><b/></a> reaches depth 1.
            for (char quote = 0; i < text.size();) {
                const char c = text[i++];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    if (text[i - 2] != '/' && ++depth > limit) return text.data() + open;
                    break;
                }
            }
        }
    }
    return nullptr;
}

// Builds one markup text into a tree of objects. Use a Builder for a single run: names, ids and
// collected lists pile up in its members, and run moves connected_ out. It keeps only a view of
// the text, so the caller's string must outlive it.
class Builder {
public:
    Builder(std::string_view text, std::string file) : original_(text), file_(std::move(file)) {
        // RapidXml parses in place: it needs a terminating zero and writes into the text, ending
        // names and values with zeros and decoding entities. Hence the private copy, with the
        // untouched original_ beside it for counting lines.
        buffer_.assign(text.begin(), text.end());
        buffer_.push_back('\0');
    }

    LoadedMarkup run(std::shared_ptr<FrameworkElement> const& instance) {
        rapidxml::xml_document<> doc;
        // This has to come before parse, which already recurses per level and alters the buffer.
        // The size less one leaves out the terminating zero.
        if (const char* deep = too_deep({buffer_.data(), buffer_.size() - 1}, kMaxMarkupDepth))
            fail(deep, "elements nest deeper than " + std::to_string(kMaxMarkupDepth) + " levels");
        try {
            doc.parse<rapidxml::parse_default>(buffer_.data());
        } catch (rapidxml::parse_error const& e) {
            throw MarkupError(file_, line_of(e.where<char>()), std::string("malformed markup: ") + e.what());
        }
        auto* root = doc.first_node();
        if (!root) throw MarkupError(file_, 1, "no root element");
        // The prefixes must be known before the build, which decides by them what to read, skip or
        // refuse. Only the root's declarations count; build passes over xmlns attributes on any
        // element.
        read_namespaces(root);
        scope_ = std::make_shared<NameScope>();
        scope_->reserve(count_names(root));

        // The tree is built on a new scratch root even when there is an instance. Unknown
        // elements, bad values and class mismatches therefore throw before the instance has been
        // changed.
        auto built = build(root, true);
        auto scratch = std::dynamic_pointer_cast<FrameworkElement>(built.object);
        if (!scratch) throw MarkupError(file_, line_of(root->name()), "the root must be an element, not " + std::string(root->name()));

        std::shared_ptr<FrameworkElement> result = scratch;
        if (instance) {
            if (instance->class_name() != scratch->class_name())
                throw MarkupError(file_, line_of(root->name()), "the root " + std::string(scratch->class_name()) +
                                                                     " does not fit the instance, a " + std::string(instance->class_name()));
            if (!class_name_.empty() && class_name_ != winrt::to_string(instance->runtime_class_name()))
                throw MarkupError(file_, class_line_, "x:Class " + class_name_ + " does not match the instance's class " +
                                                          winrt::to_string(instance->runtime_class_name()));
            adopt(scratch, instance);
            result = instance;
        }
        result->name_scope = scope_;
        // The root's name enters the scope only now, because it must lead to the result, which may
        // be the instance and not the scratch root that build saw.
        if (!root_name_.empty()) (*scope_)[root_name_] = result;
        for (auto const& s : storyboards_) s->scope = result;
        for (auto const& g : groups_) g->scope = result;
        // build registers the root first, so entry 0 is the scratch root; it is replaced so that
        // the handlers get connected to the object the caller holds.
        connected_[0] = result;
        return {result, std::move(connected_)};
    }

private:
    struct Built {
        std::shared_ptr<DependencyObject> object;
        std::string key;
    };

    // Turns a pointer into buffer_ into a line number counted from 1. The newlines are counted in
    // original_, as the parser may have overwritten bytes of the buffer while offsets of names and
    // values still match. A null or foreign pointer gives 0.
    int line_of(const char* p) const {
        const char* begin = buffer_.data();
        if (!p || p < begin || p > begin + original_.size()) return 0;
        int line = 1;
        for (std::size_t i = 0, n = static_cast<std::size_t>(p - begin); i < n; ++i)
            if (original_[i] == '\n') ++line;
        return line;
    }

    [[noreturn]] void fail(const char* where, std::string const& what) const { throw MarkupError(file_, line_of(where), what); }

    void read_namespaces(rapidxml::xml_node<>* node) {
        for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
            std::string_view name(a->name(), a->name_size()), value(a->value(), a->value_size());
            if (name == "xmlns") {
                // Only a wrong default namespace is refused; markup that declares none is
                // accepted.
                if (value != kPresentation) fail(a->name(), "the default namespace must be " + std::string(kPresentation));
            } else if (name.substr(0, 6) == "xmlns:") {
                const std::string prefix(name.substr(6));
                if (value == kXaml) x_prefix_ = prefix;
                else if (value == kCompatibility) mc_prefix_ = prefix;
                else ignored_.push_back(prefix);  // d:, using: namespaces and the like
            }
        }
        // A second pass, because mc:Ignorable may stand before the xmlns:mc attribute that
        // declares its prefix. Its value is a list split at blanks: "d local" adds the two
        // prefixes d and local.
        for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
            std::string_view name(a->name(), a->name_size()), value(a->value(), a->value_size());
            if (!mc_prefix_.empty() && name == mc_prefix_ + ":Ignorable") {
                std::istringstream words{std::string(value)};
                for (std::string w; words >> w;) ignored_.push_back(w);
            }
        }
    }

    // About how many objects the markup names (at least as many), to size the name scope once.
    static std::size_t count_names(rapidxml::xml_node<>* node) {
        std::size_t count = 0;
        for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
            const std::string_view name(a->name(), a->name_size());
            // Takes "Name" and "x:Name" but not "TargetName", where the character before the
            // ending is 't' and no colon.
            if (name.ends_with("Name") && (name.size() == 4 || name[name.size() - 5] == ':')) ++count;
        }
        for (auto* child = node->first_node(); child; child = child->next_sibling())
            if (child->type() == rapidxml::node_element) count += count_names(child);
        return count;
    }

    bool ignored_prefix(std::string_view prefix) const {
        if (prefix == mc_prefix_) return true;
        for (auto const& p : ignored_)
            if (p == prefix) return true;
        return false;
    }

    // Makes the object, applies its attributes, registers name and id, and only then descends to
    // the children. Connection ids thus follow document order, a parent before what it holds. The
    // recursion depth is bounded by the too_deep check in run.
    Built build(rapidxml::xml_node<>* node, bool is_root) {
        std::string_view tag(node->name(), node->name_size());
        if (const auto colon = tag.find(':'); colon != std::string_view::npos)
            fail(node->name(), "unknown element " + std::string(tag) + " (only the default namespace holds elements)");
        auto [object, fe] = make_element(tag);
        if (!object) fail(node->name(), "unknown element " + std::string(tag));
        Built built{object, {}};

        std::string_view name;  // in buffer_
        for (auto* a = node->first_attribute(); a; a = a->next_attribute()) {
            std::string_view an(a->name(), a->name_size()), av(a->value(), a->value_size());
            if (an.starts_with("xmlns") && (an.size() == 5 || an[5] == ':')) continue;
            if (const auto colon = an.find(':'); colon != std::string_view::npos) {
                const auto prefix = an.substr(0, colon), local = an.substr(colon + 1);
                if (prefix == x_prefix_) {
                    // Name, Key and Class take effect; Uid, FieldModifier, DeferLoadStrategy and
                    // Load are accepted and dropped; anything else under this prefix is an error.
                    // The key goes back to the caller in Built, where only resource reads it.
                    if (local == "Name") name = av;
                    else if (local == "Key") built.key = std::string(av);
                    else if (local == "Class") {
                        if (!is_root) fail(a->name(), "x:Class belongs on the root element");
                        class_name_ = std::string(av);
                        class_line_ = line_of(a->name());
                    } else if (local == "Uid" || local == "FieldModifier" || local == "DeferLoadStrategy" || local == "Load") {
                    } else fail(a->name(), "unknown attribute " + std::string(an));
                } else if (!ignored_prefix(prefix)) {
                    fail(a->name(), "unknown attribute " + std::string(an));
                }
                continue;
            }
            // On a FrameworkElement a plain Name means the same as x:Name. On other objects it
            // goes on below as an ordinary property and does not enter the name scope.
            if (an == "Name" && fe) {
                name = av;
                continue;
            }
            // A property (most attributes), else an event.
            try {
                if (object->set_value_if_known(an, av)) {
                    // Only properties are recorded for the replay in adopt. The name and the event
                    // handlers are carried over there separately.
                    if (is_root) root_attributes_.push_back({std::string(an), std::string(av), line_of(a->name())});
                    continue;
                }
            } catch (UnknownPropertyError const& e) {
                fail(a->name(), e.what());
            } catch (PropertyValueError const& e) {
                fail(a->name(), std::string(tag) + "." + std::string(an) + ": " + e.what());
            } catch (winrt::hresult_error const& e) {
                fail(a->name(), std::string(tag) + "." + std::string(an) + ": " + e.what());
            }
            if (!object->has_event(an)) fail(a->name(), std::string(object->class_name()) + " has no property " + std::string(an));
            if (av.empty()) fail(a->name(), "the event " + std::string(an) + " names no handler");
            if (object->event_attributes.empty()) {
                // Counts the attributes from this one to the last as an upper bound for the events
                // still to come, so the list is allocated once. If the third of five attributes is
                // the first event, room for 3 is reserved.
                std::size_t left = 0;
                for (auto* b = a; b; b = b->next_attribute()) ++left;
                object->event_attributes.reserve(left);
            }
            object->event_attributes.emplace_back(an, av);
        }
        if (!name.empty()) {
            const auto twice = [&] { fail(node->name(), "the name " + std::string(name) + " is used twice"); };
            // The root's name is not in scope_ until run ends, so a clash with it needs a test of
            // its own; clashes between other names show when try_emplace finds the key taken.
            if (name == root_name_) twice();
            if (is_root) root_name_ = name;
            else if (!scope_->try_emplace(std::string(name), object).second) twice();
            object->markup_name = name;
            if (fe) fe->name_utf8(name);
            else object->set_value_if_known("Name", name);
        }
        if (is_root) {
            connected_.push_back(object);
            object->connection_id = 1;
        } else if (!name.empty() || !object->event_attributes.empty()) {
            connected_.push_back(object);
            // The id is the entry's place in connected_ counted from 1: the root has 1, the next
            // object with a name or an event handler gets 2. Objects with neither are not
            // registered.
            object->connection_id = static_cast<std::int32_t>(connected_.size());
        }
        // The static casts hold because make_element maps these two tags to exactly these types;
        // keep them in step with its table.
        if (tag == "Storyboard") storyboards_.push_back(std::static_pointer_cast<Storyboard>(object));
        else if (tag == "VisualStateGroup") groups_.push_back(std::static_pointer_cast<VisualStateGroup>(object));

        if (fe) {
            std::size_t elements = 0;
            for (auto* child = node->first_node(); child; child = child->next_sibling())
                if (child->type() == rapidxml::node_element) ++elements;
            if (elements > 1) fe->reserve_children(elements);
        }
        for (auto* child = node->first_node(); child; child = child->next_sibling()) {
            if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata) {
                std::string_view text(child->value(), child->value_size());
                // Text made only of whitespace, such as the indentation between elements, is
                // skipped; otherwise both ends are trimmed, so "\n  Play all \n" becomes "Play
                // all".
                const auto first = text.find_first_not_of(" \t\r\n");
                if (first == std::string_view::npos) continue;
                text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
                if (dynamic_cast<TextBlock*>(object.get()) || dynamic_cast<ContentControl*>(object.get()) ||
                    dynamic_cast<TextBox*>(object.get())) {
                    object->SetValue(dynamic_cast<ContentControl*>(object.get()) ? "Content" : "Text", text);
                } else {
                    fail(child->value(), std::string(tag) + " takes no text");
                }
                continue;
            }
            if (child->type() != rapidxml::node_element) continue;
            std::string_view child_tag(child->name(), child->name_size());
            // An element under an ignored prefix is dropped with all it contains. One under any
            // other prefix goes on and fails.
            if (const auto colon = child_tag.find(':'); colon != std::string_view::npos && ignored_prefix(child_tag.substr(0, colon)))
                continue;
            // A dot marks a property of the parent and not a child: Grid.RowDefinitions splits
            // into the owner Grid and the property RowDefinitions.
            if (const auto dot = child_tag.find('.'); dot != std::string_view::npos) {
                property_element(object, tag, child, child_tag.substr(0, dot), child_tag.substr(dot + 1));
                continue;
            }
            auto inner = build(child, false);
            if (!object->add_child("", std::move(inner.object)))
                fail(child->name(), std::string(tag) + " cannot hold a " + std::string(child_tag));
        }
        return built;
    }

    void property_element(std::shared_ptr<DependencyObject> const& object, std::string_view tag, rapidxml::xml_node<>* node,
                          std::string_view owner, std::string_view property) {
        auto* fe = dynamic_cast<FrameworkElement*>(object.get());
        if (owner == "VisualStateManager" && property == "VisualStateGroups") {
            if (!fe) fail(node->name(), std::string(tag) + " cannot carry visual states");
            for (auto* c = node->first_node(); c; c = c->next_sibling()) {
                if (c->type() != rapidxml::node_element) continue;
                auto group = std::dynamic_pointer_cast<VisualStateGroup>(build(c, false).object);
                if (!group) fail(c->name(), "VisualStateManager.VisualStateGroups holds VisualStateGroup elements only");
                fe->visual_state_groups().push_back(group);
            }
            return;
        }
        if (property == "Resources") {
            if (!fe) fail(node->name(), std::string(tag) + " has no resources");
            for (auto* c = node->first_node(); c; c = c->next_sibling()) {
                if (c->type() != rapidxml::node_element) continue;
                // A ResourceDictionary written out adds no level of its own: its children land in
                // the same list as resources written directly under the property.
                if (std::string_view(c->name(), c->name_size()) == "ResourceDictionary") {
                    for (auto* r = c->first_node(); r; r = r->next_sibling())
                        if (r->type() == rapidxml::node_element) resource(*fe, r);
                } else {
                    resource(*fe, c);
                }
            }
            return;
        }
        // The owner may be the element's own tag or one of these base names, so both
        // <Button.Content> and <ContentControl.Content> are taken on a Button.
        if (owner != tag && !(owner == "UIElement" || owner == "FrameworkElement" || owner == "Control" ||
                              owner == "ContentControl" || owner == "Panel" || owner == "ItemsControl"))
            fail(node->name(), "unknown property element " + std::string(owner) + "." + std::string(property) + " on " + std::string(tag));
        static constexpr std::string_view kCollections[] = {"RowDefinitions", "ColumnDefinitions", "Children", "Items",
                                                            "Setters", "KeyFrames", "States", "Transitions"};
        bool any = false;
        for (auto* c = node->first_node(); c; c = c->next_sibling()) {
            if (c->type() == rapidxml::node_data) {
                std::string_view text(c->value(), c->value_size());
                if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
                try {
                    object->SetValue(property, text);
                } catch (PropertyValueError const& e) {
                    fail(c->value(), std::string(tag) + "." + std::string(property) + ": " + e.what());
                }
                any = true;
                continue;
            }
            if (c->type() != rapidxml::node_element) continue;
            auto inner = build(c, false);
            if (!object->add_child(property, inner.object))
                fail(c->name(), std::string(tag) + "." + std::string(property) + " cannot hold a " + std::string(c->name(), c->name_size()));
            any = true;
        }
        // An empty property element passes only for a collection: <Grid.Children/> is simply an
        // empty list, while an empty element for a single value is reported as unknown.
        if (!any && std::find(std::begin(kCollections), std::end(kCollections), property) == std::end(kCollections))
            fail(node->name(), "unknown property element " + std::string(owner) + "." + std::string(property) + " on " + std::string(tag));
    }

    void resource(FrameworkElement& owner, rapidxml::xml_node<>* node) {
        auto built = build(node, false);
        // x:Key wins over the name. A resource with only an x:Name is stored under that name and
        // is also in the name scope.
        std::string key = built.key.empty() ? built.object->markup_name : built.key;
        if (key.empty()) fail(node->name(), "a resource needs an x:Key or an x:Name");
        if (owner.find_resource(key)) fail(node->name(), "the resource key " + key + " is used twice");
        owner.Resources().emplace_back(key, built.object);
    }

    // Moves what was built on the scratch root into the instance.
    void adopt(std::shared_ptr<FrameworkElement> const& scratch, std::shared_ptr<FrameworkElement> const& instance) {
        for (auto const& a : root_attributes_) {
            try {
                instance->SetValue(a.name, a.value);
            } catch (std::exception const& e) {
                throw MarkupError(file_, a.line, a.name + ": " + e.what());
            }
        }
        instance->event_attributes = scratch->event_attributes;
        instance->markup_name = scratch->markup_name;
        if (!scratch->markup_name.empty()) instance->Name(winrt::to_hstring(scratch->markup_name));
        for (auto& r : scratch->Resources()) instance->Resources().push_back(std::move(r));
        for (auto& g : scratch->visual_state_groups()) instance->visual_state_groups().push_back(std::move(g));
        // Transform, content and children are each taken off the scratch root before the instance
        // receives them, so that no object hangs on both at once.
        if (auto t = scratch->RenderTransform()) {
            scratch->RenderTransform(nullptr);
            instance->RenderTransform(t);
        }
        if (auto* from = dynamic_cast<ContentControl*>(scratch.get())) {
            auto content = from->Content();
            from->Content(IInspectable(nullptr));
            // The cast to a reference relies on run having compared the class names: where the
            // scratch root is a ContentControl the instance must be one too, or this throws
            // std::bad_cast.
            dynamic_cast<ContentControl&>(*instance).Content(content);
        } else {
            auto children = scratch->children();
            scratch->detach_all_children();
            for (auto& c : children) instance->add_child("", c);
        }
        instance->connection_id = 1;
    }

    std::string_view original_;
    std::string file_;
    // The parsed nodes and the string views taken from them point into this buffer, so it must not
    // change size after the constructor.
    std::vector<char> buffer_;
    std::string x_prefix_ = "x", mc_prefix_;
    std::vector<std::string> ignored_;
    std::string class_name_, root_name_;
    int class_line_ = 0;
    std::vector<Attribute> root_attributes_;
    std::shared_ptr<NameScope> scope_;
    std::vector<std::shared_ptr<DependencyObject>> connected_;
    // Storyboards and state groups are gathered during the build because the object that becomes
    // their scope is settled only at the end of run.
    std::vector<std::shared_ptr<Storyboard>> storyboards_;
    std::vector<std::shared_ptr<VisualStateGroup>> groups_;
};

std::string read_file(std::filesystem::path const& file, std::string const& shown) {
    auto text = detail::read_regular_file(file);
    if (!text) throw winrt::hresult_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), winrt::to_hstring("Cannot locate resource from '" + shown + "'."));
    return std::move(*text);
}

// Takes what a failed load put into the instance away again.
void strip(FrameworkElement& instance) {
    if (auto* c = dynamic_cast<ContentControl*>(&instance)) c->Content(IInspectable(nullptr));
    else instance.detach_all_children();
    instance.Resources().clear();
    instance.visual_state_groups().clear();
    instance.name_scope.reset();
}

}  // namespace

// `file` serves only to label error messages; nothing is read from it here.
LoadedMarkup load_markup(std::string_view text, std::string const& file) { return Builder(text, file).run(nullptr); }

LoadedMarkup load_markup_file(std::filesystem::path const& file) {
    return load_markup(read_file(file, file.string()), file.string());
}

void LoadComponent(std::shared_ptr<FrameworkElement> const& instance, winrt::Windows::Foundation::Uri const& uri,
                   ComponentResourceLocation) {
    if (!instance) throw winrt::hresult_argument_null(u"component");
    const std::string shown = winrt::to_string(uri.AbsoluteUri());
    const auto file = resolve_app_uri(shown);
    if (file.empty()) throw winrt::hresult_error(E_INVALIDARG, winrt::to_hstring("Cannot locate resource from '" + shown + "'."));
    // The temporary string from read_file lives until the end of this whole statement, which
    // covers the run that still needs it. Do not split the Builder off into a variable without
    // also keeping the text.
    auto loaded = Builder(read_file(file, shown), shown).run(instance);
    auto* connector = dynamic_cast<IComponentConnector*>(instance.get());
    // An instance without IComponentConnector keeps its loaded tree; its events are simply not
    // connected here.
    if (!connector) return;
    try {
        // Ids arrive in rising order with the instance itself first as 1. If a Connect throws, the
        // tree is taken off the instance again and the same exception goes on to the caller.
        for (auto const& object : loaded.connected) connector->Connect(object->connection_id, object->as_inspectable());
    } catch (...) {
        strip(*instance);
        throw;
    }
}

}  // namespace soundry::xaml
