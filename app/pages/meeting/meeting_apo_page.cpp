// The APO meeting pages' shared wiring, compiled once: its instantiations for the three pages
// (their sources see the declarations only).
#include "main_page_mtg_apo18.h"
#include "main_page_mtg_apo20.h"
#include "main_page_mtg_apo22.h"
#include "meeting_apo_page.inl"

namespace MarlowSyStore {

template class MeetingApoPage<MainPage_MTGAPO18>;
template class MeetingApoPage<MainPage_MTGAPO20>;
template class MeetingApoPage<MainPage_MTGAPO22>;
template class BeamformingMeetingPage<MainPage_MTGAPO20>;
template class BeamformingMeetingPage<MainPage_MTGAPO22>;

}  // namespace MarlowSyStore
