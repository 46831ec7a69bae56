// The dummy user interface: shows nothing and produces no input, for
// sessions driven only by scripts. Depends on the interface contract.
#pragma once

#include "user_interface.hh"

namespace Jexmire
{

class DummyUI final : public UserInterface
{
public:
    bool is_ok() const override { return true; }
    void menu_show(ConstArrayView<DisplayLine>, DisplayCoord, Face, Face, MenuStyle) override {}
    void menu_select(int) override {}
    void menu_hide() override {}
    void info_show(const DisplayLine&, const DisplayLineList&, DisplayCoord, Face,
                   InfoStyle) override
    {
    }
    void info_hide() override {}
    void draw(const DisplayBuffer&, DisplayCoord, const Face&, const Face&, ColumnCount) override {}
    void draw_status(const DisplayLine&, const DisplayLine&, ColumnCount, const DisplayLine&,
                     const Face&, StatusStyle) override
    {
    }
    DisplayCoord dimensions() override { return {24, 80}; }
    void refresh(bool) override {}
    void set_on_key(OnKeyCallback) override {}
    void set_on_paste(OnPasteCallback) override {}
    void set_ui_options(const Options&) override {}
};

} // namespace Jexmire
