// Stand-ins for areas that have not landed yet, so that every area links
// on its own. Each area's real definition replaces its stand-in; the area
// that lands removes its entries from this file. Every area has landed:
// nothing stands in any more.
