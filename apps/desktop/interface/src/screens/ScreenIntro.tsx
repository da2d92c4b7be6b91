// The heading block a screen opens with.
import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

export function ScreenIntro({
  icon: Icon,
  title,
  description,
  children,
}: {
  icon: LucideIcon;
  title: string;
  description: string;
  children?: ReactNode;
}) {
  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-8">
      <div className="flex items-start gap-4">
        <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-stripe-50 text-stripe">
          <Icon size={22} aria-hidden="true" />
        </div>
        <div className="min-w-0">
          <h2 className="text-xl font-semibold tracking-tight text-text-primary">{title}</h2>
          <p className="mt-1 text-[13.5px] text-text-secondary">{description}</p>
        </div>
      </div>
      {children}
    </div>
  );
}
