/*
 * Maps each page script value to its fixed JavaScript text; the texts are string literals, so the
 * returned pointer stays valid for the whole run.
 */
#include "core/host.hpp"

namespace kestrova {

const char* page_script_source(PageScript script) {
    switch (script) {
    case PageScript::CompanionOpen:
        return "window.handleKestrovaCompanionOpen?.()";
    case PageScript::MapSettingsChanged:
        return "window.refreshKestrovaMapSettings?.()";
    case PageScript::WipeAndReload:
        return "document.documentElement.replaceChildren(); window.location.reload()";
    case PageScript::NativeMapEscape:
        return "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: "
               "true}))";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

} // namespace kestrova
