/** The attribute that marks a window drag area; the value "deep" lets presses on descendants count. */
export const DRAG_REGION_ATTRIBUTE = "data-ravn-drag-region";
