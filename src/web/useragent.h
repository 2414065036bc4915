#pragma once
// A small parser of the "User-Agent" header: the browser (or tool) with its version,
// the operating system with its version, and the kind of device. It knows the common
// browsers and systems; anything else is named by the header's first product.
// Parsing reuses the object's storage, so a pooled parser allocates nothing once warm.
#include <array>
#include <string>
#include <string_view>

namespace tally::web {

class UserAgent {
  public:
    void Parse(std::string_view header);

    std::string_view String() const { return raw_; }
    std::string_view Name() const { return name_; }  // "Chrome", "Firefox", "curl", ...
    std::string_view Version() const { return version_; }
    std::string_view OS() const {
        return os_;
    }  // "Windows", "macOS", "Android", "iOS", "Linux", ...
    std::string_view OSVersion() const { return osVersion_; }
    bool Mobile() const { return mobile_; }
    bool Tablet() const { return tablet_; }
    bool Desktop() const { return desktop_; }
    bool Bot() const { return bot_; }

  private:
    struct Product {
        std::string_view name, version;
    };
    void tokenize();
    void findOS();
    void findBrowser();
    void findBot();
    const Product* product(std::string_view name) const;
    void setOSVersion(std::string_view text);

    std::string raw_;
    std::array<Product, 16> products_{};
    size_t productCount_ = 0;
    std::array<std::string_view, 4> comments_{};
    size_t commentCount_ = 0;
    std::string_view name_, version_, os_;
    std::string osVersion_;
    bool mobile_ = false, tablet_ = false, desktop_ = false, bot_ = false;
};

}  // namespace tally::web
