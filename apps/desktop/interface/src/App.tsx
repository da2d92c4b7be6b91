import { Globe } from "lucide-react";

// The frame's placeholder until the screens arrive.
export function App() {
  return (
    <div className="flex h-full border-t border-border-light bg-surface-1 text-text-primary">
      <main className="animate-fade-in flex flex-1 items-center justify-center overflow-auto p-8">
        <section className="w-full max-w-md rounded-xl border border-border-light bg-surface-0 p-8 shadow-sm">
          <div className="mb-4 flex h-10 w-10 items-center justify-center rounded-lg bg-stripe-50 text-stripe">
            <Globe size={20} aria-hidden="true" />
          </div>
          <h1 className="text-xl font-semibold">PondWisp</h1>
          <p className="mt-1 text-text-secondary">Local domain publishing and tunneling</p>
          <p className="mt-4 font-mono text-sm text-text-tertiary">myapp.localhost → localhost:3000</p>
        </section>
      </main>
    </div>
  );
}
