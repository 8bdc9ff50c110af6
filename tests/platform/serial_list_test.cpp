// The serial-port list over a fake sysfs tree in a temporary folder. No test
// here touches /dev: every name listed is only text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/serial_list.h"

namespace fs = std::filesystem;

namespace {

// Each test builds a small sysfs-like tree, points the list code at it and compares the returned
// ports, their order and their descriptions with what the tree should give. Helpers create device
// folders first, then link a class/tty entry to one of them, because the description comes from
// the device side. The root and the current list live in the list code between calls, so the root
// is set before every test and reset after it.
class SerialList : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = getenv("DALVENOR_TEST_TMP");
        fs::path root = base && base[0] ? base : "/tmp";
        fs::create_directories(root);
        std::string pattern = (root / "serial-list-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the string must be writable and is copied to
        // sysfs_ only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        sysfs_ = pattern;
        fs::create_directories(sysfs_ / "class" / "tty");
        ASSERT_EQ(SerialList_SetSysfsRoot(sysfs_.c_str()), 1);
    }
    void TearDown() override
    {
        // Reset before the folder is removed, because the root setting outlives this fixture.
        SerialList_SetSysfsRoot(nullptr);
        fs::remove_all(sysfs_);
    }

    static void WriteFile(const fs::path &path, const std::string &text)
    {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a listing reads it.
        std::ofstream(path) << text;
    }
    // A device folder below devices/, returned as its path.
    fs::path Device(const std::string &rel) const
    {
        fs::path p = sysfs_ / "devices" / rel;
        fs::create_directories(p);
        return p;
    }
    // class/tty/<name>, linked to its device folder (none for a virtual
    // console), with a serial_core "type" when type is not empty.
    void Tty(const std::string &name, const fs::path &device, const std::string &type = "")
    {
        fs::path dir = sysfs_ / "class" / "tty" / name;
        fs::create_directories(dir);
        if (!device.empty())
            fs::create_directory_symlink(device, dir / "device");
        if (!type.empty())
            WriteFile(dir / "type", type + "\n");
    }
    // A USB device with an optional product text and one interface; returns
    // the interface folder.
    fs::path UsbDevice(const std::string &port, const char *product)
    {
        // For port "1-1" this makes .../usb1/1-1 with the interface 1-1:1.0 inside it. The product
        // text sits on the device, one level above the returned folder, so the lookup has to climb
        // from the tty's device link.
        fs::path dev = Device("pci0000:00/0000:00:14.0/usb1/" + port);
        WriteFile(dev / "idVendor", "0403\n");
        if (product)
            WriteFile(dev / "product", std::string(product) + "\n");
        fs::path intf = dev / (port + ":1.0");
        fs::create_directories(intf);
        return intf;
    }
    // This folder is the parent of each UsbDevice folder and has its own vendor and product, so a
    // lookup climbing too far would find a wrong description here.
    void RootHub()
    {
        fs::path hub = Device("pci0000:00/0000:00:14.0/usb1");
        WriteFile(hub / "idVendor", "1d6b\n");
        WriteFile(hub / "product", "xHCI Host Controller\n");
    }

    static std::vector<std::string> ListEntries(size_t size = SERIAL_LIST_LINE_SIZE)
    {
        std::vector<std::string> out;
        std::vector<char> buf(size);
        int index = 0;
        // The call advances index itself and returns 0 past the last entry, which ends the loop.
        while (ComPortListEntry(&index, buf.data(), buf.size()))
            out.push_back(buf.data());
        return out;
    }

    fs::path sysfs_;
};

TEST_F(SerialList, TypicalMachine)
{
    RootHub();
    fs::path ftdi = UsbDevice("1-1", "FT232R USB UART");
    fs::create_directories(ftdi / "ttyUSB0"); // usb-serial port folder
    Tty("ttyUSB0", ftdi / "ttyUSB0");
    Tty("ttyACM0", UsbDevice("1-2", "Arduino Uno")); // CDC ACM: device is the interface
    fs::path bare = UsbDevice("1-3", nullptr);       // no product: no description, not the hub's
    fs::create_directories(bare / "ttyUSB1");
    Tty("ttyUSB1", bare / "ttyUSB1");
    Tty("ttyS0", Device("pnp0/00:00"), "4");
    Tty("ttyS1", Device("platform/serial8250"), "0"); // slot without hardware
    Tty("ttyS2", Device("platform/serial8250"), "unknown");
    Tty("ttyS10", Device("pci0000:00/0000:00:16.3"), "4");
    Tty("ttyS4", Device("platform/other"));              // no type attribute: kept
    Tty("tty0", fs::path());                               // virtual console
    Tty("ptmx", fs::path());

    // USB ports come first, then ttyS by number: a plain text sort would put ttyS10 before ttyS4.
    // Types "0" and "unknown" drop ttyS1 and ttyS2, and the entries without a device link are left
    // out.
    std::vector<std::string> expected = {
        "/dev/ttyACM0 (Arduino Uno)", "/dev/ttyUSB0 (FT232R USB UART)", "/dev/ttyUSB1",
        "/dev/ttyS0", "/dev/ttyS4", "/dev/ttyS10",
    };
    EXPECT_EQ(ListEntries(), expected);
}

TEST_F(SerialList, AtMostTwentyUsbFirstThenByNumber)
{
    RootHub();
    // With the two USB ports below, 32 ports compete for the places. The USB ports must lead
    // although they are created last, so the limit has to apply after sorting.
    for (int i = 0; i < 30; ++i)
        Tty("ttyS" + std::to_string(i), Device("pnp0/00:" + std::to_string(i)), "4");
    Tty("ttyUSB3", UsbDevice("1-4", "CP2102 USB to UART Bridge Controller"));
    Tty("ttyUSB0", UsbDevice("1-5", "FT232R USB UART"));

    std::vector<std::string> list = ListEntries();
    ASSERT_EQ(list.size(), (size_t)SERIAL_LIST_MAX_ENTRIES);
    EXPECT_EQ(list[0], "/dev/ttyUSB0 (FT232R USB UART)");
    EXPECT_EQ(list[1], "/dev/ttyUSB3 (CP2102 USB to UART Bridge Controller)");
    for (int i = 2; i < SERIAL_LIST_MAX_ENTRIES; ++i)
        EXPECT_EQ(list[i], "/dev/ttyS" + std::to_string(i - 2));
}

TEST_F(SerialList, EnumerateFillsFlatArraysAndCutsToTheEntrySize)
{
    RootHub();
    Tty("ttyUSB0", UsbDevice("1-1", "FT232R USB UART"));
    Tty("ttyS3", Device("pnp0/00:03"), "4");
    const int kSize = 12; // "/dev/ttyUSB0" (12 characters) does not fit, "/dev/ttyS3" does
    char names[4][kSize], descriptions[4][kSize];
    // The name that does not fit is skipped whole, since a cut name would denote another device.
    // The count is therefore 1 and ttyS3 takes slot 0.
    EXPECT_EQ(EnumerateComPorts(4, kSize, names[0], descriptions[0]), 1);
    EXPECT_STREQ(names[0], "/dev/ttyS3");
    EXPECT_STREQ(descriptions[0], "");

    char wide_names[4][SERIAL_LIST_ENTRY_SIZE], short_desc[4][SERIAL_LIST_ENTRY_SIZE];
    ASSERT_EQ(EnumerateComPorts(4, SERIAL_LIST_ENTRY_SIZE, wide_names[0], short_desc[0]), 2);
    EXPECT_STREQ(wide_names[0], "/dev/ttyUSB0");
    EXPECT_STREQ(short_desc[0], "FT232R USB UART");
    // Descriptions are optional, and the first argument limits the count: one of two ports is
    // returned here, and none for a limit of 0.
    EXPECT_EQ(EnumerateComPorts(1, SERIAL_LIST_ENTRY_SIZE, wide_names[0], nullptr), 1);
    EXPECT_EQ(EnumerateComPorts(0, SERIAL_LIST_ENTRY_SIZE, wide_names[0], nullptr), 0);
}

TEST_F(SerialList, LongProductTextIsCut)
{
    std::string product(120, 'P');
    Tty("ttyACM0", UsbDevice("1-1", product.c_str()));
    std::vector<std::string> list = ListEntries();
    ASSERT_EQ(list.size(), 1u);
    // Only the product text is cut; the closing parenthesis still follows it.
    EXPECT_EQ(list[0], "/dev/ttyACM0 (" + std::string(SERIAL_LIST_ENTRY_SIZE - 1, 'P') + ")");
    // A small caller buffer cuts the entry and keeps it terminated.
    list = ListEntries(9);
    ASSERT_EQ(list.size(), 1u);
    // Nine bytes hold eight characters and the terminator, and a cut entry still counts as an
    // entry.
    EXPECT_EQ(list[0], "/dev/tty");
}

TEST_F(SerialList, IndexZeroEnumeratesAnew)
{
    Tty("ttyS0", Device("pnp0/00:00"), "4");
    EXPECT_EQ(ListEntries(), std::vector<std::string>{"/dev/ttyS0"});
    Tty("ttyACM1", UsbDevice("1-1", "Pico"));
    // Continuing an enumeration keeps the old list...
    char buf[SERIAL_LIST_LINE_SIZE];
    // Index 1 is just past the one-entry list built above, so the call returns 0 and empties buf
    // even though a second port now exists.
    int index = 1;
    EXPECT_EQ(ComPortListEntry(&index, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // ...starting from 0 sees the new port.
    EXPECT_EQ(ListEntries(), (std::vector<std::string>{"/dev/ttyACM1 (Pico)", "/dev/ttyS0"}));
    index = -1;
    EXPECT_EQ(ComPortListEntry(&index, buf, sizeof buf), 0);
    EXPECT_EQ(ComPortListEntry(nullptr, buf, sizeof buf), 0);
}

TEST_F(SerialList, MissingSysfsGivesMinusOneAndAnEmptyList)
{
    // Setting a root that does not exist succeeds; the failure shows only when ports are
    // enumerated.
    ASSERT_EQ(SerialList_SetSysfsRoot((sysfs_ / "nowhere").c_str()), 1);
    char names[2][SERIAL_LIST_ENTRY_SIZE];
    EXPECT_EQ(EnumerateComPorts(2, SERIAL_LIST_ENTRY_SIZE, names[0], nullptr), -1);
    EXPECT_TRUE(ListEntries().empty());
}

TEST_F(SerialList, RootTooLongIsRefused)
{
    std::string too_long(SERIAL_LIST_ROOT_SIZE + 10, 'a');
    // A root that does not fit is refused rather than cut, because a shortened path would name
    // another folder.
    EXPECT_EQ(SerialList_SetSysfsRoot(too_long.c_str()), 0);
    Tty("ttyS0", Device("pnp0/00:00"), "4");
    EXPECT_EQ(ListEntries().size(), 1u); // the old root is still in use
}

} // namespace
