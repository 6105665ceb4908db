#pragma once

// The width a table's header section needs to show its text whole, as the style paints it:
// the style sheet's section font (bold) and padding, and the style's margins. For columns
// of fixed width whose header is translated. Interface thread only.

class QHeaderView;

namespace corvan {

// The width section `section` of the horizontal `header` needs for its current text.
int header_text_width(const QHeaderView* header, int section);

}  // namespace corvan
