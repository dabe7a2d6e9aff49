#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "profiles/proxy_type_selector.h"

namespace bexlor::profiles {
namespace {

std::vector<std::string> captions(const ProxyTypeSelector& selector) {
    std::vector<std::string> result;
    for (const auto* button : selector.findChildren<QPushButton*>()) {
        EXPECT_EQ(button->objectName(), "proxyTypeButton");
        EXPECT_TRUE(button->isCheckable());
        result.push_back(button->text().toStdString());
    }
    return result;
}

TEST(ProxyTypeSelector, OffersDirectOnlyWhenAskedAndNormalisesWhatItIsGiven) {
    ProxyTypeSelector plain(nullptr, "socks5");
    EXPECT_EQ(captions(plain), (std::vector<std::string>{"HTTP", "SOCKS5"}));
    EXPECT_EQ(plain.current_type(), "SOCKS5");

    QSignalSpy spy(&plain, &ProxyTypeSelector::changed);
    plain.set_current_type("DIRECT");  // not offered here
    EXPECT_EQ(plain.current_type(), "HTTP");
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "HTTP");
    plain.set_current_type("Socks5", false);
    EXPECT_EQ(plain.current_type(), "SOCKS5");
    EXPECT_EQ(spy.count(), 1) << "no signal when not asked for";

    ProxyTypeSelector with_direct(nullptr, "direct", true);
    EXPECT_EQ(captions(with_direct), (std::vector<std::string>{"HTTP", "SOCKS5", "Без прокси"}));
    EXPECT_EQ(with_direct.current_type(), "DIRECT");
    QSignalSpy clicks(&with_direct, &ProxyTypeSelector::changed);
    with_direct.findChildren<QPushButton*>().at(1)->click();
    EXPECT_EQ(with_direct.current_type(), "SOCKS5");
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toString(), "SOCKS5");
}

}  // namespace
}  // namespace bexlor::profiles
